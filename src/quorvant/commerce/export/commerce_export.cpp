#include "quorvant/commerce/export/commerce_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "quorvant/platform/numbers.hpp"
#include "quorvant/platform/output_file.hpp"

namespace quorvant::commerce {

namespace {

namespace fs = std::filesystem;

// A spreadsheet would evaluate a cell starting with one of these as a formula.
bool looks_like_formula(std::string_view s) noexcept {
  return !s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@' || s[0] == '\t' || s[0] == '\r');
}

// The cells of a row, handed to a sink one by one: `cell` for a text computed
// here (score, amount, enumeration value), `text` for one from outside, which
// the sink guards against formula injection.
template <typename Sink>
void row_cells(Sink& row, const models::EnrichedCommerceMatch& item) {
  const auto label = [&row](const auto& v) { row.cell(v ? models::value(*v) : std::string_view{}); };
  const auto text = [&row](const std::optional<std::string>& s) {
    row.text(s ? std::string_view(*s) : std::string_view{});
  };
  row.cell(std::to_string(item.match_score) + "%");
  label(item.relevance);
  row.cell(models::value(item.page_type));
  text(item.brand);
  text(item.sku);
  label(item.condition);
  row.text(item.title);
  row.cell(item.price ? platform::numbers::float_repr(item.price->amount) : std::string{});
  row.text(item.price ? std::string_view(item.price->currency) : std::string_view{});
  label(item.stock_status);
  text(item.merchant_name);
  label(item.merchant_category);
  row.text(item.direct_url);
  row.text(item.original_url);
  text(item.primary_image_url);
}

// Writes a sink's cells as one CSV row.
class CsvRow {
 public:
  explicit CsvRow(std::string& out) : out_(out) {}

  void cell(std::string_view s) {
    separate();
    put(s);
  }
  void text(std::string_view s) {
    separate();
    if (looks_like_formula(s)) {
      put("'" + std::string(s));
    } else {
      put(s);
    }
  }
  void end() { out_ += "\r\n"; }

 private:
  void separate() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  // Quotes only a cell holding a comma, a double quote, CR or LF.
  void put(std::string_view s) {
    if (s.find_first_of(",\"\r\n") == std::string_view::npos) {
      out_ += s;
      return;
    }
    out_ += '"';
    for (char c : s) {
      if (c == '"') out_ += '"';
      out_ += c;
    }
    out_ += '"';
  }

  std::string& out_;
  bool first_ = true;
};

// Keeps a sink's cells as texts, guarded as the CSV row writes them.
class CellTexts {
 public:
  void cell(std::string_view s) { cells_.at(next_++) = s; }
  void text(std::string_view s) {
    std::string& c = cells_.at(next_++);
    if (looks_like_formula(s)) c = "'";
    c += s;
  }
  std::array<std::string, CSV_COLUMNS.size()>& cells() noexcept { return cells_; }

 private:
  std::array<std::string, CSV_COLUMNS.size()> cells_;
  std::size_t next_ = 0;
};

void csv_header(std::string& out) {
  CsvRow header(out);
  for (std::string_view name : CSV_COLUMNS) header.cell(name);
  header.end();
}

void csv_row(std::string& out, const models::EnrichedCommerceMatch& item) {
  CsvRow row(out);
  row_cells(row, item);
  row.end();
}

// The JSON export's layout: model_dump_json(2, true) of the whole result.
constexpr int JSON_INDENT = 2;
constexpr std::string_view ITEM_BREAK = "\n    ";  // before each item, two levels deep
constexpr std::size_t SPOOL_IN_MEMORY = 1 << 20;  // bytes of items kept before spilling to a file

// The parts of the export: what comes before the items, one item (the
// `n`th, from 0), and what follows the last of `count` items.
void json_head(std::string& out, const models::CommerceSummary& summary) {
  out += "{\n  \"summary\": ";
  models::append_json(out, summary, JSON_INDENT, true, 1);
  out += ",\n  \"items\": [";
}
void json_item(std::string& out, const models::EnrichedCommerceMatch& item, std::size_t n) {
  if (n > 0) out += ',';
  out += ITEM_BREAK;
  models::append_json(out, item, JSON_INDENT, true, 2);
}
std::string_view json_tail(std::size_t count) { return count == 0 ? "]\n}" : "\n  ]\n}"; }

[[noreturn]] void raise_io(const char* what, const fs::path& p, int err) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

// An unnamed scratch file in `folder` (or the temporary folder when empty or
// when the folder cannot hold one).
int open_spool(const fs::path& folder) {
  std::vector<fs::path> places;
  if (!folder.empty()) places.push_back(folder);
  places.push_back(fs::temp_directory_path());
  int err = 0;
  for (const auto& place : places) {
    int fd = ::open(place.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string pattern = (place / ".quorvant-spool-XXXXXX").native();
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) {
      ::unlink(pattern.c_str());
      return fd;
    }
    err = errno;
  }
  raise_io("cannot create a scratch file", places.back(), err);
}

}  // namespace

std::array<std::string, CSV_COLUMNS.size()> csv_cells(const models::EnrichedCommerceMatch& item) {
  CellTexts texts;
  row_cells(texts, item);
  return std::move(texts.cells());
}

CsvExportWriter::CsvExportWriter(const fs::path& output_path)
    : out_(std::make_unique<platform::OutputFile>(output_path)) {
  csv_header(row_);
  out_->write(row_);
}

CsvExportWriter::~CsvExportWriter() = default;

void CsvExportWriter::add(const models::EnrichedCommerceMatch& item) {
  row_.clear();
  csv_row(row_, item);
  out_->write(row_);
}

fs::path CsvExportWriter::finish() { return out_->commit(); }

JsonExportWriter::JsonExportWriter(const fs::path& output_path)
    : out_(std::make_unique<platform::OutputFile>(output_path)) {}

JsonExportWriter::~JsonExportWriter() {
  if (spool_fd_ >= 0) ::close(spool_fd_);
}

void JsonExportWriter::add(const models::EnrichedCommerceMatch& item) {
  json_item(items_, item, count_++);
  if (items_.size() >= SPOOL_IN_MEMORY) spill();
}

void JsonExportWriter::spill() {
  if (spool_fd_ < 0) spool_fd_ = open_spool(out_->folder());
  const char* data = items_.data();
  std::size_t left = items_.size();
  while (left > 0) {
    const ssize_t n = ::write(spool_fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_io("cannot write a scratch file", out_->target(), errno);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  items_.clear();
}

fs::path JsonExportWriter::finish(const models::CommerceSummary& summary) {
  std::string head;
  json_head(head, summary);
  out_->write(head);
  if (spool_fd_ >= 0) {
    std::string chunk(SPOOL_IN_MEMORY, '\0');
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(spool_fd_, chunk.data(), chunk.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) raise_io("cannot read a scratch file", out_->target(), errno);
      if (n == 0) break;
      out_->write(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
      at += n;
    }
  }
  out_->write(items_);
  out_->write(json_tail(count_));
  return out_->commit();
}

fs::path export_commerce_to_csv(const models::CommerceIntelligence& commerce, const fs::path& output_path) {
  CsvExportWriter writer(output_path);
  for (const auto& item : commerce.items) writer.add(item);
  return writer.finish();
}

void write_commerce_json(const models::CommerceIntelligence& commerce,
                         const std::function<void(std::string_view)>& sink) {
  // The summary is known: the items go straight after it, nothing spooled.
  std::string chunk;
  json_head(chunk, commerce.summary);
  for (std::size_t i = 0; i < commerce.items.size(); ++i) {
    json_item(chunk, commerce.items[i], i);
    if (chunk.size() >= SPOOL_IN_MEMORY) {
      sink(chunk);
      chunk.clear();
    }
  }
  chunk += json_tail(commerce.items.size());
  sink(chunk);
}

fs::path export_commerce_to_json(const models::CommerceIntelligence& commerce, const fs::path& output_path) {
  platform::OutputFile out(output_path);
  write_commerce_json(commerce, [&out](std::string_view piece) { out.write(piece); });
  return out.commit();
}

}  // namespace quorvant::commerce
