/*
 * Turns the result records into JSON text and the enumerations into the words that text uses. The
 * public rendering functions all end in `render`, which builds one `Emitter` over the output
 * string and picks the `emit` overload for the record's type. Nested records are emitted through
 * that same `Emitter`, so a single writer follows the nesting from the outermost brace inwards.
 * Each `emit` fixes the order of its record's keys, and `exclude_none` decides whether an absent
 * field becomes null or disappears.
 */
#include "quorvant/models.hpp"

#include <string>

#include "quorvant/platform/json.hpp"

namespace quorvant::models {

// The last enumerator breaks out to the final return, which also catches a value outside the
// enumeration: `static_cast<MerchantCategory>(9)` gives "unverified". An enumerator added without
// its own case would be rendered that way too.
std::string_view value(MerchantCategory v) noexcept {
  switch (v) {
    case MerchantCategory::MAJOR_MARKETPLACE: return "major_marketplace";
    case MerchantCategory::RESELLER_SPECIALIST: return "reseller_specialist";
    case MerchantCategory::OFFICIAL_BRAND: return "official_brand";
    case MerchantCategory::UNVERIFIED: break;
  }
  return "unverified";
}

std::string_view value(PageType v) noexcept {
  switch (v) {
    case PageType::PRODUCT: return "product";
    case PageType::MARKETPLACE: return "marketplace";
    case PageType::SOCIAL: return "social";
    case PageType::ARTICLE: return "article";
    case PageType::PORTFOLIO: return "portfolio";
    case PageType::UNCATEGORIZED: break;
  }
  return "uncategorized";
}

std::string_view value(StockStatus v) noexcept {
  switch (v) {
    case StockStatus::IN_STOCK: return "in_stock";
    case StockStatus::OUT_OF_STOCK: return "out_of_stock";
    case StockStatus::PREORDER: break;
  }
  // Doubles as the fallback, so a stock status added without a case would be reported as a real
  // state, "preorder", and not as unknown.
  return "preorder";
}

std::string_view value(ItemCondition v) noexcept {
  switch (v) {
    case ItemCondition::NEW: return "new";
    case ItemCondition::USED: return "used";
    case ItemCondition::REFURBISHED: break;
  }
  return "refurbished";
}

std::string_view value(RelevanceLabel v) noexcept {
  switch (v) {
    case RelevanceLabel::HIGH: return "high";
    case RelevanceLabel::MEDIUM: return "medium";
    case RelevanceLabel::LOW: break;
  }
  return "low";
}

namespace {

// Writes the records' fields through the JSON writer in json.dumps layout,
// leaving out absent fields under exclude_none. Every key is one of the
// records' own field names, plain text.
class Emitter {
 public:
  // `depth` must not be negative: the cast to `std::size_t` would turn -1 into the largest value
  // of that type.
  Emitter(std::string& out, std::optional<int> indent, bool exclude_none, int depth)
      : w_(platform::json::Writer::dumps(out, indent, static_cast<std::size_t>(depth))), exclude_none_(exclude_none) {}

  void open(char bracket) { w_.open(bracket); }
  void close(char bracket) { w_.close(bracket); }
  // Starts the next element of the innermost array.
  void next() { w_.element(); }
  void key(std::string_view k) { w_.plain_key(k); }

  void field(std::string_view k, std::string_view s) {
    w_.plain_key(k);
    w_.string(s);
  }
  void field(std::string_view k, long long n) {
    w_.plain_key(k);
    w_.integer(n);
  }
  void field(std::string_view k, double x) {
    w_.plain_key(k);
    w_.number(x);
  }
  // An optional field: present, null, or left out under exclude_none.
  template <typename T, typename F>
  void optional(std::string_view k, const std::optional<T>& v, F&& render) {
    // Tests presence, not the value: a present 0.0 or empty string is still written.
    if (v) {
      // `render` has to write the key as well as the value, since nothing has been written for
      // this field yet.
      render(k, *v);
    } else if (!exclude_none_) {
      w_.plain_key(k);
      w_.null();
    }
  }
  template <typename T>
  void optional(std::string_view k, const std::optional<T>& v) {
    // The type of `x` selects the `field` overload: a `std::string` converts to
    // `std::string_view`, a `double` goes to the number form.
    optional(k, v, [this](std::string_view name, const T& x) { field(name, x); });
  }
  template <typename E>
  void enumeration(std::string_view k, const std::optional<E>& v) {
    optional(k, v, [this](std::string_view name, E e) { field(name, value(e)); });
  }

 private:
  // Holds the nesting state, so nested `emit` calls take the `Emitter` by reference and every
  // `open` needs its matching `close`.
  platform::json::Writer w_;
  bool exclude_none_;
};

void emit(Emitter& e, const NormalizedPrice& p) {
  e.open('{');
  e.field("raw", std::string_view(p.raw));
  e.field("amount", p.amount);
  e.field("currency", std::string_view(p.currency));
  e.close('}');
}

// A field added to the struct appears in the JSON only once it has a line here, although the
// defaulted `operator==` compares it at once.
void emit(Emitter& e, const EnrichedCommerceMatch& m) {
  e.open('{');
  e.field("title", std::string_view(m.title));
  e.field("direct_url", std::string_view(m.direct_url));
  e.field("original_url", std::string_view(m.original_url));
  e.optional("price", m.price, [&e](std::string_view k, const NormalizedPrice& p) {
    // The nested record writes only its braces and contents, so its key must come first.
    e.key(k);
    emit(e, p);
  });
  e.field("merchant_name", std::string_view(m.merchant_name));
  e.enumeration("merchant_category", m.merchant_category);
  e.optional("thumbnail", m.thumbnail);
  // The cast is required: a plain `int` converts equally well to `long long` and `double`, which
  // makes the call ambiguous.
  e.field("match_score", static_cast<long long>(m.match_score));
  e.field("page_type", value(m.page_type));
  e.optional("brand", m.brand);
  e.optional("sku", m.sku);
  e.enumeration("condition", m.condition);
  e.enumeration("stock_status", m.stock_status);
  e.optional("primary_image_url", m.primary_image_url);
  e.optional("shipping_info", m.shipping_info);
  e.enumeration("relevance", m.relevance);
  e.close('}');
}

void emit(Emitter& e, const CommerceSummary& s) {
  e.open('{');
  e.field("total_matches", s.total_matches);
  e.field("currency", std::string_view(s.currency));
  e.field("priced_matches", s.priced_matches);
  e.optional("min_price", s.min_price);
  e.optional("max_price", s.max_price);
  e.optional("median_price", s.median_price);
  e.optional("average_price", s.average_price);
  e.field("in_stock_matches", s.in_stock_matches);
  e.field("product_pages", s.product_pages);
  e.close('}');
}

void emit(Emitter& e, const CommerceIntelligence& c) {
  e.open('{');
  e.key("summary");
  emit(e, c.summary);
  e.key("items");
  e.open('[');
  for (const auto& item : c.items) {
    // Must precede each item, because `emit` for a record does not announce itself as an array
    // element.
    e.next();
    emit(e, item);
  }
  e.close(']');
  e.close('}');
}

template <typename Record>
void render(std::string& out, const Record& r, std::optional<int> indent, bool exclude_none, int depth) {
  Emitter e(out, indent, exclude_none, depth);
  emit(e, r);
}

template <typename Record>
std::string dump(const Record& r, std::optional<int> indent, bool exclude_none) {
  std::string out;
  render(out, r, indent, exclude_none, 0);
  return out;
}

}  // namespace

// Writes the record alone, so the caller supplies the separator and the first line's indentation.
// With `indent` 2 and `depth` 2, the keys stand at 6 spaces and the closing brace at 4.
void append_json(std::string& out, const EnrichedCommerceMatch& record, std::optional<int> indent,
                 bool exclude_none, int depth) {
  render(out, record, indent, exclude_none, depth);
}

void append_json(std::string& out, const CommerceSummary& record, std::optional<int> indent, bool exclude_none,
                 int depth) {
  render(out, record, indent, exclude_none, depth);
}

std::string NormalizedPrice::model_dump_json(std::optional<int> indent, bool exclude_none) const {
  return dump(*this, indent, exclude_none);
}

std::string EnrichedCommerceMatch::model_dump_json(std::optional<int> indent, bool exclude_none) const {
  return dump(*this, indent, exclude_none);
}

std::string CommerceSummary::model_dump_json(std::optional<int> indent, bool exclude_none) const {
  return dump(*this, indent, exclude_none);
}

std::string CommerceIntelligence::model_dump_json(std::optional<int> indent, bool exclude_none) const {
  return dump(*this, indent, exclude_none);
}

}  // namespace quorvant::models
