// A commerce-intelligence result as one self-contained HTML page to look at:
// the summary, per-currency figures, small SVG charts, one card per match and
// a sortable table. Entry points: export_commerce_to_html, render_commerce_html.
// Neighbours: commerce_export.hpp (CSV, JSON), commerce_import.hpp (reading back).
#pragma once

#include <filesystem>
#include <string>

#include "quorvant/models.hpp"

namespace quorvant::commerce {

/// The report page as text (UTF-8). Readable without scripts; no external
/// style sheet, font or script. Every text, attribute and address taken from
/// the result is escaped for where it goes, and only http and https addresses
/// become links or images; anything else is shown as inert text. A
/// Content-Security-Policy meta tag allows exactly the page's one style block
/// and one script block (by their SHA-256 hashes) and images over http and
/// https. The matches' primary images (else their thumbnails) are the only
/// outside resources, loaded lazily without a referrer; `offline` leaves them
/// out and shows a placeholder holding the image's link instead. Invalid
/// UTF-8 in the result is shown as U+FFFD. Pure and thread-safe.
[[nodiscard]] std::string render_commerce_html(const models::CommerceIntelligence& commerce, bool offline = false);

/// Writes render_commerce_html(commerce, offline) to `output_path` under the
/// same rules as export_commerce_to_csv: written as platform::OutputFile
/// writes (a regular file replaced as a whole, a FIFO or device in place, "-"
/// and /dev/stdout the descriptor itself), missing parent directories
/// created, the path written returned; platform::RefusedOutput for a folder,
/// std::filesystem::filesystem_error on I/O failure.
///   export_commerce_to_html(result, "out/report.html", true);
std::filesystem::path export_commerce_to_html(const models::CommerceIntelligence& commerce,
                                              const std::filesystem::path& output_path, bool offline = false);

}  // namespace quorvant::commerce
