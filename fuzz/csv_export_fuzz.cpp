// CSV export of records filled with arbitrary texts. Fields: title, direct
// link, original link, merchant name, brand, sku, image link, currency, then a
// last field whose bytes pick the score, the amount and the labels.
// Invariants: an RFC 4180 reader gets back the header and, per item, the 15
// cells: every text as given, or with a leading "'" when it starts like a
// formula; labels as their value text; the amount as text that reads back to
// the same number; rows end with CR LF. The JSON export of the same result
// is byte for byte its whole rendering.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "fuzz_support.hpp"
#include "quorvant/commerce/export/commerce_export.hpp"
#include "quorvant/platform/text.hpp"

namespace {

namespace fs = std::filesystem;
namespace models = quorvant::models;

constexpr std::size_t INPUT_CAP = 16 * 1024;

using Row = std::vector<std::string>;

// A strict RFC 4180 reader: CR LF ends a record, a quoted field doubles its
// quotes, a quote inside an unquoted field is an error (nullopt).
std::optional<std::vector<Row>> read_csv(std::string_view s) {
  std::vector<Row> rows;
  Row row;
  std::string cell;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '"') {
      ++i;
      while (true) {
        if (i >= s.size()) return std::nullopt;
        if (s[i] == '"') {
          if (i + 1 < s.size() && s[i + 1] == '"') {
            cell += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        cell += s[i++];
      }
    } else {
      while (i < s.size() && s[i] != ',' && s[i] != '\r' && s[i] != '\n') {
        if (s[i] == '"') return std::nullopt;
        cell += s[i++];
      }
    }
    if (i >= s.size()) return std::nullopt;  // the last row must end with CR LF too
    if (s[i] == ',') {
      row.push_back(std::move(cell));
      cell.clear();
      ++i;
    } else if (s.compare(i, 2, "\r\n") == 0) {
      row.push_back(std::move(cell));
      cell.clear();
      rows.push_back(std::move(row));
      row.clear();
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return rows;
}

bool formula_like(std::string_view s) {
  return !s.empty() && s[0] != '\0' && std::strchr("=+-@\t\r", s[0]) != nullptr;
}

// The cell a text may come back as: guarded, and possibly repaired first.
bool text_matches(std::string_view cell, std::string_view given) {
  const auto guarded = [](std::string_view t) { return formula_like(t) ? "'" + std::string(t) : std::string(t); };
  if (cell == guarded(given)) return true;
  return !quorvant::fuzz::valid_utf8(given) && cell == guarded(quorvant::platform::text::repair_utf8(given));
}

const fs::path& out_path() {
  // On a memory file system where there is one: exports sync what they write.
  static const fs::path p = [] {
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    return base / ("quorvant-csv-fuzz-" + std::to_string(::getpid())) / "out.csv";
  }();
  return p;
}

std::optional<std::string> opt(std::string_view s, bool present) {
  return present ? std::optional<std::string>(std::string(s)) : std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > INPUT_CAP) return 0;
  const auto f = quorvant::fuzz::fields(data, size, 9);
  const auto field = [&](std::size_t i) { return i < f.size() ? f[i] : std::string_view{}; };
  std::string_view knobs = field(8);
  const auto knob = [&](std::size_t i) -> unsigned { return i < knobs.size() ? static_cast<unsigned char>(knobs[i]) : 0U; };

  models::EnrichedCommerceMatch item;
  item.title = std::string(field(0));
  item.direct_url = std::string(field(1));
  item.original_url = std::string(field(2));
  item.merchant_name = std::string(field(3));
  item.brand = opt(field(4), f.size() > 4);
  item.sku = opt(field(5), f.size() > 5);
  item.primary_image_url = opt(field(6), f.size() > 6);
  item.match_score = static_cast<int>(static_cast<std::int32_t>(knob(0) | knob(1) << 8 | knob(2) << 16 | knob(3) << 24));
  if (f.size() > 7) {
    double amount = 0;
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(knob(4 + i)) << (8 * i);
    std::memcpy(&amount, &bits, sizeof amount);
    item.price = models::NormalizedPrice{"raw", amount, std::string(field(7))};
  }
  const unsigned labels = knob(12);
  item.page_type = static_cast<models::PageType>(labels % 6);
  if (labels & 0x08) item.relevance = static_cast<models::RelevanceLabel>((labels >> 4) % 3);
  const unsigned more = knob(13);
  if (more & 0x01) item.condition = static_cast<models::ItemCondition>((more >> 1) % 3);
  if (more & 0x08) item.stock_status = static_cast<models::StockStatus>((more >> 4) % 3);
  if (more & 0x40) item.merchant_category = static_cast<models::MerchantCategory>((more >> 2) % 4);

  models::CommerceIntelligence result;
  result.items = {item, item};
  const fs::path written = quorvant::commerce::export_commerce_to_csv(result, out_path());
  FUZZ_CHECK(written == out_path(), written.string());

  std::ifstream file(written, std::ios::binary);
  const std::string content(std::istreambuf_iterator<char>(file), {});
  const std::string context(reinterpret_cast<const char*>(data), size);
  const auto rows = read_csv(content);
  FUZZ_CHECK(rows.has_value(), context + "\n  file: " + content);
  FUZZ_CHECK(rows->size() == 3, context + "\n  file: " + content);
  for (std::size_t c = 0; c < 15; ++c) FUZZ_CHECK((*rows)[0].at(c) == quorvant::commerce::CSV_COLUMNS[c], content);
  for (std::size_t r = 1; r < 3; ++r) {
    const Row& row = (*rows)[r];
    FUZZ_CHECK(row.size() == 15, context + "\n  file: " + content);
    const auto label = [](const auto& v) { return v ? std::string(models::value(*v)) : std::string(); };
    FUZZ_CHECK(row[0] == std::to_string(item.match_score) + "%", content);
    FUZZ_CHECK(row[1] == label(item.relevance), content);
    FUZZ_CHECK(row[2] == models::value(item.page_type), content);
    FUZZ_CHECK(text_matches(row[3], item.brand.value_or("")), context + "\n  cell: " + row[3]);
    FUZZ_CHECK(text_matches(row[4], item.sku.value_or("")), context + "\n  cell: " + row[4]);
    FUZZ_CHECK(row[5] == label(item.condition), content);
    FUZZ_CHECK(text_matches(row[6], item.title), context + "\n  cell: " + row[6]);
    if (item.price) {
      double back = 0;
      const auto [end, ec] = std::from_chars(row[7].data(), row[7].data() + row[7].size(), back);
      const bool same = ec == std::errc{} && end == row[7].data() + row[7].size() &&
                        (back == item.price->amount || (std::isnan(back) && std::isnan(item.price->amount)));
      FUZZ_CHECK(same, "amount cell: " + row[7]);
      FUZZ_CHECK(row[7].find_first_of(".en") != std::string::npos, "amount cell: " + row[7]);
      FUZZ_CHECK(text_matches(row[8], item.price->currency), context + "\n  cell: " + row[8]);
    } else {
      FUZZ_CHECK(row[7].empty() && row[8].empty(), content);
    }
    FUZZ_CHECK(row[9] == label(item.stock_status), content);
    FUZZ_CHECK(text_matches(row[10], item.merchant_name), context + "\n  cell: " + row[10] + "\n  given: " + item.merchant_name);
    FUZZ_CHECK(row[11] == label(item.merchant_category), content);
    FUZZ_CHECK(text_matches(row[12], item.direct_url), context + "\n  cell: " + row[12]);
    FUZZ_CHECK(text_matches(row[13], item.original_url), context + "\n  cell: " + row[13]);
    FUZZ_CHECK(text_matches(row[14], item.primary_image_url.value_or("")), context + "\n  cell: " + row[14]);
  }

  // The JSON export, written record by record with the summary put in front,
  // holds exactly the whole result's rendering.
  const fs::path json_path = out_path().parent_path() / "out.json";
  (void)quorvant::commerce::export_commerce_to_json(result, json_path);
  std::ifstream json_file(json_path, std::ios::binary);
  const std::string json_text(std::istreambuf_iterator<char>(json_file), {});
  FUZZ_CHECK(json_text == result.model_dump_json(2, true), context + "\n  file: " + json_text);
  return 0;
}
