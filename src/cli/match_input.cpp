#include "match_input.hpp"

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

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
// "extracted_value" is listed only to keep it from being reported as unknown; just the other two
// keys are read.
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
    add(std::move(m), position);
  }

  // Adds match `m`, the `position`th, with its direct link.
  void add(models::VisualMatch m, std::size_t position) {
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

  // The warning for key `name` (dotted below "price") of the `position`th
  // match, unless one was given for that name already.
  void warn_key(std::size_t position, const std::string& name) {
    if (!warned_.insert(name).second) return;
    warn_("match " + std::to_string(position) + ": unknown key " + platform::json::quote(name) + " (ignored)");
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
      if (!is_known) warn_key(position, std::string(prefix) + std::string(key));
    }
  }

  // Held by reference, so the function must outlive the reader; read_matches keeps the reader
  // local to its own call.
  const std::function<void(const std::string&)>& warn_;
  std::set<std::string> warned_;
};

// The matches of an array, or of the array under "visual_matches" in an
// object, read from the reader's events as Reader reads them from the whole
// document, without building it. It stops at whatever Reader would not take
// as it is (a field of another kind, a link the unwrapper rejects, a known
// key twice in one object, any other form of input), and the text is then
// read the usual way for the exact outcome and message. Warnings wait for
// the end, since Reader gives none before the whole document is read.
class MatchEvents final : public platform::json::EventHandler {
 public:
  explicit MatchEvents(Reader& reader) : reader_(reader) {}

  // The warnings, in the order Reader gives them.
  void warn() {
    for (const auto& [position, name] : pending_) reader_.warn_key(position, name);
  }

  bool begin_object() override {
    if (skip_container()) return true;
    switch (place_) {
      case Place::start: place_ = Place::wrapper; return true;
      case Place::list:
        place_ = Place::match;
        match_ = {};
        seen_ = 0;
        price_seen_ = 0;
        priced_ = false;
        price_value_.reset();
        price_currency_.reset();
        unknown_.clear();
        price_unknown_.clear();
        return true;
      case Place::match:
        if (field_ != PRICE) return false;
        place_ = Place::price;
        priced_ = true;
        return true;
      default: return false;
    }
  }
  bool end_object() override {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    switch (place_) {
      case Place::match: place_ = Place::list; return finish_match();
      case Place::price: place_ = Place::match; return true;
      case Place::wrapper: place_ = Place::end; return listed_;  // else one match: read the usual way
      default: return false;
    }
  }
  bool begin_array() override {
    if (skip_container()) return true;
    if (place_ == Place::start || (place_ == Place::wrapper && list_next_)) {
      wrapped_ = place_ == Place::wrapper;
      list_next_ = false;
      place_ = Place::list;
      return true;
    }
    return false;
  }
  bool end_array() override {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (place_ != Place::list) return false;
    place_ = wrapped_ ? Place::wrapper : Place::end;
    return true;
  }
  bool key(std::string_view k) override {
    if (skip_ > 0) return true;
    switch (place_) {
      case Place::wrapper:
        if (k != "visual_matches") {
          ignore_next_ = true;
          return true;
        }
        if (listed_) return false;
        listed_ = list_next_ = true;
        return true;
      case Place::match: return known(k, MATCH_KEYS, seen_, field_, {POSITION, SOURCE_ICON}, "", unknown_);
      case Place::price:
        return known(k, PRICE_KEYS, price_seen_, price_field_, {EXTRACTED_VALUE}, "price.", price_unknown_);
      default: return false;
    }
  }
  bool string(std::string_view s) override {
    if (skipped()) return true;
    if (place_ == Place::price) {
      (price_field_ == PRICE_VALUE ? price_value_ : price_currency_).emplace(s);
      return true;
    }
    if (place_ != Place::match) return false;
    switch (field_) {
      case TITLE: match_.title.assign(s); return true;
      case LINK: match_.link.assign(s); return true;
      case SOURCE: match_.source.emplace(s); return true;
      case PRICE: match_.price.emplace(s); return true;
      case CURRENCY: match_.currency.emplace(s); return true;
      case THUMBNAIL: match_.thumbnail.emplace(s); return true;
      default: return false;  // in_stock
    }
  }
  bool boolean(bool b) override {
    if (skipped()) return true;
    if (place_ != Place::match || field_ != IN_STOCK) return false;
    match_.in_stock = b;
    return true;
  }
  // Null leaves an optional field absent; the title and the link need text.
  bool null() override {
    if (skipped()) return true;
    return place_ == Place::price || (place_ == Place::match && field_ != TITLE && field_ != LINK);
  }
  bool number(std::string_view) override { return skipped(); }

 private:
  enum class Place { start, wrapper, list, match, price, end };
  // Indexes into MATCH_KEYS and PRICE_KEYS.
  enum Field : unsigned { TITLE, LINK, SOURCE, PRICE, CURRENCY, THUMBNAIL, IN_STOCK, POSITION, SOURCE_ICON };
  enum PriceField : unsigned { PRICE_VALUE, PRICE_CURRENCY, EXTRACTED_VALUE };

  // Whether the value now read is left alone: inside a value that is, or a
  // scalar one (the flag is spent on it; a container's start begins a skip).
  bool skipped() {
    if (skip_ > 0) return true;
    if (!ignore_next_) return false;
    ignore_next_ = false;
    return true;
  }
  bool skip_container() {
    if (skip_ > 0) return ++skip_, true;
    if (!ignore_next_) return false;
    ignore_next_ = false;
    skip_ = 1;
    return true;
  }

  // A key of a match or of its price: a known one (once per object) sets
  // `field`, those in `left_alone` too and their value is not read; others
  // go to `unknown` (with `prefix`) for a warning.
  template <std::size_t N>
  bool known(std::string_view k, const std::string_view (&keys)[N], unsigned& seen, unsigned& field,
             std::initializer_list<unsigned> left_alone, std::string_view prefix, std::vector<std::string>& unknown) {
    const auto* it = std::find(std::begin(keys), std::end(keys), k);
    if (it == std::end(keys)) {
      unknown.push_back(std::string(prefix) + std::string(k));
      ignore_next_ = true;
      return true;
    }
    field = static_cast<unsigned>(it - std::begin(keys));
    if ((seen & (1U << field)) != 0) return false;
    seen |= 1U << field;
    ignore_next_ = std::find(left_alone.begin(), left_alone.end(), field) != left_alone.end();
    return true;
  }

  bool finish_match() {
    if ((seen_ & (1U << TITLE)) == 0 || (seen_ & (1U << LINK)) == 0) return false;
    if (priced_) {
      // The service's structured form: {"value": "$189.00", "currency": "$", ...}.
      match_.price = std::move(price_value_);
      if (!match_.currency) match_.currency = std::move(price_currency_);
    }
    const std::size_t position = reader_.in.matches.size() + 1;
    try {
      reader_.add(std::move(match_), position);
    } catch (const UsageError&) {
      return false;
    }
    for (auto* names : {&unknown_, &price_unknown_}) {
      for (auto& name : *names) pending_.emplace_back(position, std::move(name));
    }
    return true;
  }

  Reader& reader_;
  Place place_ = Place::start;
  bool wrapped_ = false;      // the list is the value of "visual_matches"
  bool listed_ = false;       // "visual_matches" was met
  bool list_next_ = false;    // its value comes next
  bool ignore_next_ = false;  // the next value is left alone
  std::size_t skip_ = 0;      // depth inside a value left alone
  models::VisualMatch match_;
  unsigned seen_ = 0;  // MATCH_KEYS met in this match, by bit
  unsigned field_ = 0;
  unsigned price_seen_ = 0;
  unsigned price_field_ = 0;
  bool priced_ = false;  // the price is an object
  std::optional<std::string> price_value_;
  std::optional<std::string> price_currency_;
  std::vector<std::string> unknown_;  // this match's own unknown keys
  std::vector<std::string> price_unknown_;  // and its price's, warned after them
  std::vector<std::pair<std::size_t, std::string>> pending_;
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
      // An object with nothing but blanks after it counts as one document, which lets read_matches
      // look for "visual_matches" in it.
      if (end >= text.size() || text.find_first_not_of(" \t\r\n", end) == std::string_view::npos) return false;
      // An indented document opens with a line such as "{", which does not parse alone, so the
      // answer is false. Later lines are not examined here.
      const auto first = platform::json::parse(line);
      return first && first->is_object();
    }
    start = end + 1;
  }
  return false;
}

// The matches of `text` through the whole document (or line by line).
Input read_documents(std::string_view text, Reader& reader) {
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

}  // namespace

Input read_matches(std::string_view text, const std::function<void(const std::string&)>& warn) {
  Reader reader(warn);
  if (!is_json_lines(text)) {
    // Each match is an object: room for them all at once.
    std::size_t objects = 0;
    for (auto at = text.find('{'); at != std::string_view::npos; at = text.find('{', at + 1)) ++objects;
    reader.expect(objects);
    MatchEvents events(reader);
    if (platform::json::read_events(text, events)) {
      events.warn();
      return std::move(reader.in);
    }
    reader.in = {};
  }
  return read_documents(text, reader);
}

Input read_matches_from_documents(std::string_view text, const std::function<void(const std::string&)>& warn) {
  Reader reader(warn);
  return read_documents(text, reader);
}

}  // namespace quorvant::cli
