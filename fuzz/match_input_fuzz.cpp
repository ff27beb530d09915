// The input of enrich, read both ways: from the JSON reader's events (with
// its fall-back) and through the whole document. Invariants: the same
// matches and direct links, the same warnings in the same order, or the same
// error; only UsageError escapes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "match_input.hpp"
#include "process.hpp"

namespace {

constexpr std::size_t INPUT_CAP = 64 * 1024;

struct Outcome {
  std::optional<quorvant::cli::Input> input;
  std::string error;
  std::vector<std::string> warnings;
};

template <class Read>
Outcome outcome(std::string_view text, Read read) {
  Outcome o;
  try {
    o.input = read(text, [&o](const std::string& w) { o.warnings.push_back(w); });
  } catch (const quorvant::cli::UsageError& e) {
    o.error = e.what();
  }
  return o;
}

bool same(const quorvant::models::VisualMatch& a, const quorvant::models::VisualMatch& b) {
  return a.title == b.title && a.link == b.link && a.source == b.source && a.price == b.price &&
         a.currency == b.currency && a.thumbnail == b.thumbnail && a.in_stock == b.in_stock;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > INPUT_CAP) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Outcome events = outcome(text, quorvant::cli::read_matches);
  const Outcome documents = outcome(text, quorvant::cli::read_matches_from_documents);
  FUZZ_CHECK(events.error == documents.error, text);
  FUZZ_CHECK(events.warnings == documents.warnings, text);
  FUZZ_CHECK(events.input.has_value() == documents.input.has_value(), text);
  if (events.input) {
    const auto& a = *events.input;
    const auto& b = *documents.input;
    FUZZ_CHECK(a.direct_urls == b.direct_urls, text);
    FUZZ_CHECK(a.matches.size() == b.matches.size(), text);
    for (std::size_t i = 0; i < a.matches.size(); ++i) FUZZ_CHECK(same(a.matches[i], b.matches[i]), text);
  }
  return 0;
}
