#include "match_input.hpp"

#include <algorithm>
#include <set>

#include <boost/json/value.hpp>

#include "jsonl.hpp"
#include "process.hpp"
#include "quorvant/commerce/normalise/url_unwrapper.hpp"
#include "quorvant/platform/json.hpp"

namespace quorvant::cli {

namespace {

namespace json = boost::json;

// Keys of a match that the tool reads, and those the search service sends
// that it deliberately leaves alone (the score comes from the order, not
// from "position").
constexpr std::string_view MATCH_KEYS[] = {"title",  "link",     "source",   "price",      "currency",
                                           "thumbnail", "in_stock", "position", "source_icon"};
constexpr std::string_view PRICE_KEYS[] = {"value", "currency", "extracted_value"};

class Reader {
 public:
  explicit Reader(const std::function<void(const std::string&)>& warn) : warn_(warn) {}

  void match(const json::value& v) {
    const std::size_t position = in.matches.size() + 1;
    if (!v.is_object()) throw UsageError(where(position, "") + ": expected dict");
    const auto& o = v.get_object();
    const auto field = [position](std::string_view name, auto read) {
      try {
        return within(name, read);
      } catch (const FieldTypeError& e) {
        throw UsageError(where(position, e.field()) + ": " + e.what());
      }
    };
    warn_unknown(o, MATCH_KEYS, "", position);
    models::VisualMatch m;
    m.title = field("", [&] { return req_str(o, "title"); });
    m.link = field("", [&] { return req_str(o, "link"); });
    m.source = field("", [&] { return opt_str(o, "source"); });
    m.currency = field("", [&] { return opt_str(o, "currency"); });
    m.thumbnail = field("", [&] { return opt_str(o, "thumbnail"); });
    m.in_stock = field("", [&] { return opt_bool(o, "in_stock"); });
    const auto* price = o.if_contains("price");
    if (price != nullptr && price->is_object()) {
      // The service's structured form: {"value": "$189.00", "currency": "$", ...}.
      const auto& p = price->get_object();
      warn_unknown(p, PRICE_KEYS, "price.", position);
      m.price = field("price", [&] { return opt_str(p, "value"); });
      auto currency = field("price", [&] { return opt_str(p, "currency"); });
      if (!m.currency) m.currency = std::move(currency);
    } else {
      m.price = field("", [&] { return opt_str(o, "price"); });
    }
    // Links the unwrapper rejects would fail the run after the fetch; refuse them now.
    try {
      std::string direct = commerce::URLUnwrapper::unwrap(m.link);
      (void)commerce::URLUnwrapper::extract_domain(direct);
      in.direct_urls.push_back(std::move(direct));
    } catch (const ValueError& e) {
      throw UsageError(where(position, "link") + ": " + e.what());
    }
    in.matches.push_back(std::move(m));
  }

  // Room for `n` matches, so that the lists are not moved as they grow.
  void expect(std::size_t n) {
    in.matches.reserve(n);
    in.direct_urls.reserve(n);
  }

  Input in;

 private:
  static std::string where(std::size_t position, std::string_view field) {
    std::string s = "match " + std::to_string(position);
    // within() gives "title" for a top-level key read with an empty prefix as ".title".
    if (field.starts_with('.')) field.remove_prefix(1);
    if (!field.empty()) s += ", \"" + std::string(field) + "\"";
    return s;
  }

  template <std::size_t N>
  void warn_unknown(const json::object& o, const std::string_view (&known)[N], std::string_view prefix,
                    std::size_t position) {
    for (const auto& entry : o) {
      const std::string_view key = entry.key();
      bool is_known = false;
      for (const auto k : known) is_known = is_known || k == key;
      if (is_known) continue;
      std::string name = std::string(prefix) + std::string(key);
      if (!warned_.insert(name).second) continue;
      warn_("match " + std::to_string(position) + ": unknown key " + platform::json::quote(name) + " (ignored)");
    }
  }

  const std::function<void(const std::string&)>& warn_;
  std::set<std::string> warned_;
};

// Whether `text` is JSON lines rather than one document: its first non-blank
// line is a whole JSON object on its own, and more text follows it.
bool is_json_lines(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) {
      if (end >= text.size() || text.find_first_not_of(" \t\r\n", end) == std::string_view::npos) return false;
      const auto first = platform::json::parse(line);
      return first && first->is_object();
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

Input read_matches(std::string_view text, const std::function<void(const std::string&)>& warn) {
  Reader reader(warn);
  if (!is_json_lines(text)) {
    auto doc = platform::json::parse(text);
    if (!doc) throw UsageError(json_error(text));
    const json::array* list = nullptr;
    if (doc->is_array()) {
      list = &doc->get_array();
    } else if (doc->is_object() && doc->get_object().contains("visual_matches")) {
      const auto& vm = doc->get_object().at("visual_matches");
      if (!vm.is_array()) throw UsageError("\"visual_matches\": expected list");
      list = &vm.get_array();
    } else if (doc->is_object()) {
      reader.match(*doc);  // JSON lines with a single line
      return std::move(reader.in);
    } else {
      throw UsageError("expected a list of matches, an object with \"visual_matches\", or JSON lines");
    }
    reader.expect(list->size());
    for (const auto& v : *list) reader.match(v);
    return std::move(reader.in);
  }
  reader.expect(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t start = 0;
  for (std::size_t number = 1; start < text.size(); ++number) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    auto v = platform::json::parse(line);
    if (!v) throw UsageError(json_error(line, number));
    reader.match(*v);
  }
  return std::move(reader.in);
}

}  // namespace quorvant::cli
