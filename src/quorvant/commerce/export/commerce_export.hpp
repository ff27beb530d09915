// Writing a commerce-intelligence result to a file: a CSV spreadsheet of the
// enriched matches (15 fixed columns) or the whole result as indented JSON.
// Entry points: export_commerce_to_csv, export_commerce_to_json.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

#include "quorvant/models.hpp"

namespace quorvant::commerce {

/// The CSV header row, in column order.
inline constexpr std::array<std::string_view, 15> CSV_COLUMNS{
    "Match Score", "Relevance",    "Page Type",     "Brand",         "SKU",
    "Condition",   "Title",        "Price Amount",  "Currency",      "Stock Status",
    "Merchant Name", "Merchant Category", "Direct URL", "Original URL", "Primary Image URL"};

/// Writes one CSV row per item under the header (UTF-8, RFC 4180 quoting, CR LF
/// after every row) and returns the absolute path written, symbolic links
/// resolved. Missing parent directories are created; an existing file is
/// replaced. A text cell that starts with "=", "+", "-", "@", a tab or a CR is
/// written with a leading "'" so that spreadsheets do not run it as a formula.
/// The file is written beside the target and renamed into place, so a failure
/// leaves the previous file (or none). Throws std::filesystem::filesystem_error
/// on I/O failure. Thread-safe; concurrent exports to one path are not
/// coordinated.
///   export_commerce_to_csv(result, "out/matches.csv");  // "/abs/out/matches.csv"
std::filesystem::path export_commerce_to_csv(const models::CommerceIntelligence& commerce,
                                             const std::filesystem::path& output_path);

/// Writes `commerce.model_dump_json(2, true)` (no trailing newline), otherwise
/// as export_commerce_to_csv: same path resolution, directories, replacement
/// and errors.
std::filesystem::path export_commerce_to_json(const models::CommerceIntelligence& commerce,
                                              const std::filesystem::path& output_path);

}  // namespace quorvant::commerce
