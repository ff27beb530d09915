// Writing a commerce-intelligence result to a file: a CSV spreadsheet of the
// enriched matches (15 fixed columns) or the whole result as indented JSON,
// at once or record by record. Entry points: export_commerce_to_csv,
// export_commerce_to_json, CsvExportWriter, JsonExportWriter.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "quorvant/models.hpp"
#include "quorvant/platform/output_file.hpp"

namespace quorvant::commerce {

/// The CSV header row, in column order.
inline constexpr std::array<std::string_view, 15> CSV_COLUMNS{
    "Match Score", "Relevance",    "Page Type",     "Brand",         "SKU",
    "Condition",   "Title",        "Price Amount",  "Currency",      "Stock Status",
    "Merchant Name", "Merchant Category", "Direct URL", "Original URL", "Primary Image URL"};

/// Writes one CSV row per item under the header (UTF-8, RFC 4180 quoting, CR LF
/// after every row) and returns the path written (absolute, symbolic links
/// resolved). A text cell that starts with "=", "+", "-", "@", a tab or a CR is
/// written with a leading "'" so that spreadsheets do not run it as a formula.
/// The path is written as platform::OutputFile writes it: a regular or missing
/// file is replaced by rename (a failure leaves the previous file, or none),
/// a FIFO or device is written in place, "-" and /dev/stdout, /dev/fd/N are
/// the descriptor itself; a directory or other kind throws
/// platform::RefusedOutput. Missing parent directories are created. Throws
/// std::filesystem::filesystem_error on I/O failure. Thread-safe; concurrent
/// exports to one path are not coordinated.
///   export_commerce_to_csv(result, "out/matches.csv");  // "/abs/out/matches.csv"
std::filesystem::path export_commerce_to_csv(const models::CommerceIntelligence& commerce,
                                             const std::filesystem::path& output_path);

/// The cells of the CSV row of `item`, in column order, as the CSV export
/// writes them before quoting: a text from outside that would start a
/// formula already carries its leading "'". Thread-safe.
[[nodiscard]] std::array<std::string, CSV_COLUMNS.size()> csv_cells(const models::EnrichedCommerceMatch& item);

/// Hands `commerce.model_dump_json(2, true)` to `sink` in pieces of about
/// 1 MiB, record by record, never as one whole text.
void write_commerce_json(const models::CommerceIntelligence& commerce,
                         const std::function<void(std::string_view)>& sink);

/// Writes `commerce.model_dump_json(2, true)` (no trailing newline), otherwise
/// as export_commerce_to_csv: same paths, directories, replacement and errors.
std::filesystem::path export_commerce_to_json(const models::CommerceIntelligence& commerce,
                                              const std::filesystem::path& output_path);

/// The CSV export written row by row, as records become available: the same
/// bytes as export_commerce_to_csv over the items added. Opens the output at
/// construction (errors as there); destroyed before finish(), it abandons the
/// output (a replaced file stays as it was).
class CsvExportWriter {
 public:
  explicit CsvExportWriter(const std::filesystem::path& output_path);
  ~CsvExportWriter();
  CsvExportWriter(const CsvExportWriter&) = delete;
  CsvExportWriter& operator=(const CsvExportWriter&) = delete;
  /// Writes the row of `item`.
  void add(const models::EnrichedCommerceMatch& item);
  /// Commits the file; returns the path written.
  std::filesystem::path finish();

 private:
  std::unique_ptr<platform::OutputFile> out_;
  std::string row_;
};

/// The JSON export written record by record: the items are spooled (in
/// memory, then in an unnamed temporary file beside the output) and the
/// summary is written in front of them by finish(); the same bytes as
/// export_commerce_to_json over the summary and the items. Opening,
/// abandoning and errors as CsvExportWriter.
class JsonExportWriter {
 public:
  explicit JsonExportWriter(const std::filesystem::path& output_path);
  ~JsonExportWriter();
  JsonExportWriter(const JsonExportWriter&) = delete;
  JsonExportWriter& operator=(const JsonExportWriter&) = delete;
  /// Appends `item` to the items.
  void add(const models::EnrichedCommerceMatch& item);
  /// Writes the summary, then the items; commits; returns the path written.
  std::filesystem::path finish(const models::CommerceSummary& summary);

 private:
  void spill();

  std::unique_ptr<platform::OutputFile> out_;
  std::string items_;  // rendered items not yet in the spool file
  int spool_fd_ = -1;  // unnamed temporary file, once items_ grew large
  std::size_t count_ = 0;
};

}  // namespace quorvant::commerce
