/*
 * Turns the JSON text of a saved result into a CommerceIntelligence and stops at the first value
 * that does not fit. parse_commerce_json parses the text, then wraps the top object, the summary
 * and each item in a Fields reader, which pairs an object with its path so that an error names the
 * exact place. read_summary and read_item pull the members through that reader by key. The readers
 * point into the parsed document without copying it, so the document must outlive them.
 */
#include "quorvant/commerce/export/commerce_import.hpp"

#include <array>
#include <climits>
#include <optional>
#include <utility>

#include <boost/json/value.hpp>

#include "quorvant/platform/input_file.hpp"
#include "quorvant/platform/json.hpp"

namespace quorvant::commerce {

namespace {

namespace json = boost::json;
using namespace models;

// One object of the document and where it sits, for the error's field path.
class Fields {
 public:
  // A value that is not an object throws here, so the lookups below can use obj_ without testing
  // it. The message takes path_, since the argument has already been moved from.
  Fields(const json::value& v, std::string path) : path_(std::move(path)) {
    if (!v.is_object()) fail(path_, "expected dict");
    obj_ = &v.get_object();
  }

  // With path_ "items[2].price" and key "amount" this gives "items[2].price.amount"; at the top
  // level path_ is empty and the key stands alone, without a leading dot.
  [[nodiscard]] std::string path_of(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }
  [[noreturn]] static void fail(const std::string& field, std::string reason) {
    throw ResultFormatError(field, std::move(reason));
  }

  // The value under `key`; nullptr when missing or null.
  [[nodiscard]] const json::value* find(std::string_view key) const {
    const auto* v = obj_->if_contains(key);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  // Unlike find, this counts null as present, so a null in a required field fails the caller's
  // kind check ("expected str") and is not reported as "missing".
  [[nodiscard]] const json::value& need(std::string_view key) const {
    const auto* v = obj_->if_contains(key);
    if (v == nullptr) fail(path_of(key), "missing");
    return *v;
  }

  [[nodiscard]] std::string str(std::string_view key) const {
    const auto& v = need(key);
    if (!v.is_string()) fail(path_of(key), "expected str");
    return std::string(v.get_string());
  }
  [[nodiscard]] std::optional<std::string> opt_str(std::string_view key) const {
    const auto* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) fail(path_of(key), "expected str or None");
    return std::string(v->get_string());
  }
  [[nodiscard]] long long integer(std::string_view key) const {
    const auto& v = need(key);
    if (v.is_int64()) return v.get_int64();
    // These are integers too, only too large, so they are told apart before the general "expected
    // int" below.
    if (v.is_uint64() || platform::json::big_integer(v)) fail(path_of(key), "out of range");
    fail(path_of(key), "expected int");
  }
  // Any number as the host's float() reads it (integers beyond 64 bits
  // correctly rounded, NaN and Infinity as read); not a bool.
  [[nodiscard]] static double number(const json::value& v, const std::string& field, const char* kind) {
    if (!v.is_number()) fail(field, kind);
    const auto x = platform::json::as_float(v);
    if (!x) fail(field, "out of range");
    return *x;
  }
  [[nodiscard]] double num(std::string_view key) const { return number(need(key), path_of(key), "expected float"); }
  [[nodiscard]] std::optional<double> opt_num(std::string_view key) const {
    const auto* v = find(key);
    if (v == nullptr) return std::nullopt;
    return number(*v, path_of(key), "expected float or None");
  }

  // An enumeration member from its value text.
  template <typename E, std::size_t N>
  [[nodiscard]] std::optional<E> opt_enum(std::string_view key, const std::array<E, N>& members) const {
    const auto text = opt_str(key);
    if (!text) return std::nullopt;
    for (E e : members) {
      if (value(e) == *text) return e;
    }
    fail(path_of(key), "unknown value " + platform::json::quote(*text));
  }
  template <typename E, std::size_t N>
  [[nodiscard]] E req_enum(std::string_view key, const std::array<E, N>& members) const {
    // find treats missing and null alike, so str is called only to throw: "missing" for an absent
    // key, "expected str" for null. Past this line opt_enum cannot return nullopt, which makes the
    // dereference valid.
    if (find(key) == nullptr) (void)str(key);  // missing or null: the plain-text error
    return *opt_enum(key, members);
  }

 private:
  const json::object* obj_ = nullptr;
  std::string path_;
};

// A member absent from its list cannot be read back: its text ends in "unknown value". Extend
// these arrays together with the enumerations.
constexpr std::array MERCHANT_CATEGORIES{MerchantCategory::MAJOR_MARKETPLACE, MerchantCategory::RESELLER_SPECIALIST,
                                         MerchantCategory::OFFICIAL_BRAND, MerchantCategory::UNVERIFIED};
constexpr std::array PAGE_TYPES{PageType::PRODUCT, PageType::MARKETPLACE, PageType::SOCIAL,
                                PageType::ARTICLE, PageType::PORTFOLIO,   PageType::UNCATEGORIZED};
constexpr std::array STOCK_STATUSES{StockStatus::IN_STOCK, StockStatus::OUT_OF_STOCK, StockStatus::PREORDER};
constexpr std::array CONDITIONS{ItemCondition::NEW, ItemCondition::USED, ItemCondition::REFURBISHED};
constexpr std::array RELEVANCE_LABELS{RelevanceLabel::HIGH, RelevanceLabel::MEDIUM, RelevanceLabel::LOW};

// Takes the figures as written, without checking them against the items.
CommerceSummary read_summary(const Fields& f) {
  CommerceSummary s;
  s.total_matches = f.integer("total_matches");
  s.currency = f.str("currency");
  s.priced_matches = f.integer("priced_matches");
  s.min_price = f.opt_num("min_price");
  s.max_price = f.opt_num("max_price");
  s.median_price = f.opt_num("median_price");
  s.average_price = f.opt_num("average_price");
  s.in_stock_matches = f.integer("in_stock_matches");
  s.product_pages = f.integer("product_pages");
  return s;
}

EnrichedCommerceMatch read_item(const Fields& f) {
  EnrichedCommerceMatch m;
  m.title = f.str("title");
  m.direct_url = f.str("direct_url");
  m.original_url = f.str("original_url");
  // A missing or null price leaves m.price empty, but a price object that is there must hold all
  // three of its fields.
  if (const auto* p = f.find("price")) {
    const Fields price(*p, f.path_of("price"));
    m.price = NormalizedPrice{price.str("raw"), price.num("amount"), price.str("currency")};
  }
  // A host may hold no merchant name at all; the records spell that "".
  m.merchant_name = f.opt_str("merchant_name").value_or("");
  m.merchant_category = f.opt_enum("merchant_category", MERCHANT_CATEGORIES);
  m.thumbnail = f.opt_str("thumbnail");
  const long long score = f.integer("match_score");
  // Tested before the cast: 3000000000 fits a long long but not a 32-bit int, and narrowing would
  // change it.
  if (score < INT_MIN || score > INT_MAX) Fields::fail(f.path_of("match_score"), "out of range");
  m.match_score = static_cast<int>(score);
  m.page_type = f.req_enum("page_type", PAGE_TYPES);
  m.brand = f.opt_str("brand");
  m.sku = f.opt_str("sku");
  m.condition = f.opt_enum("condition", CONDITIONS);
  m.stock_status = f.opt_enum("stock_status", STOCK_STATUSES);
  m.primary_image_url = f.opt_str("primary_image_url");
  m.shipping_info = f.opt_str("shipping_info");
  m.relevance = f.opt_enum("relevance", RELEVANCE_LABELS);
  return m;
}

}  // namespace

// The base is initialised first and copies from both arguments; only then are they moved into the
// members.
ResultFormatError::ResultFormatError(std::string field, std::string reason)
    : ValueError(field.empty() ? reason : field + ": " + reason), field_(std::move(field)), reason_(std::move(reason)) {}

CommerceIntelligence parse_commerce_json(std::string_view text) {
  const auto doc = platform::json::parse(text);
  if (!doc) throw ResultFormatError("", "invalid JSON");
  // A root that is not an object fails with an empty path, so what() is just "expected dict".
  const Fields top(*doc, "");
  CommerceIntelligence result;
  result.summary = read_summary(Fields(top.need("summary"), "summary"));
  const auto& items = top.need("items");
  if (!items.is_array()) Fields::fail("items", "expected list");
  result.items.reserve(items.get_array().size());
  for (const auto& item : items.get_array()) {
    // No item is ever skipped, so the count read so far is the index of the current one: the third
    // gets "items[2]".
    result.items.push_back(read_item(Fields(item, "items[" + std::to_string(result.items.size()) + "]")));
  }
  return result;
}

CommerceIntelligence load_commerce_from_json(const std::filesystem::path& path) {
  return parse_commerce_json(platform::read_whole_file(path));
}

}  // namespace quorvant::commerce
