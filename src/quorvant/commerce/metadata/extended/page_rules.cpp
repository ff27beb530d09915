// Extended rules over the rest of the page: meta tags beyond the standard
// ones, state objects that scripts assign, and the visible markup as a last
// resort; plus the readings they share (availability words, amounts, the
// page's currency).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorvant/commerce/metadata/extended/lenient_json.hpp"
#include "quorvant/commerce/metadata/extended/markup_reader.hpp"
#include "quorvant/commerce/metadata/extended/rules.hpp"
#include "quorvant/commerce/normalise/price_normalizer.hpp"
#include "quorvant/platform/ascii.hpp"
#include "quorvant/platform/json.hpp"
#include "quorvant/platform/text.hpp"

namespace quorvant::commerce::detail::extended {

namespace bj = boost::json;
namespace pj = platform::json;
namespace scan = platform::scan;
namespace text = platform::text;
using models::StockStatus;

void merge_missing(Evidence& into, const Evidence& from) {
  if (!into.amount && from.amount) {
    into.amount = from.amount;
    into.currency = from.currency;
    into.bare_dollar = from.bare_dollar;
  }
  if (!into.any_currency) into.any_currency = from.any_currency;
  if (!into.sku) into.sku = from.sku;
  if (!into.stock) into.stock = from.stock;
  into.product_page = into.product_page || from.product_page;
}

std::optional<std::string> scalar_text(const bj::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) {
    const std::string_view t = text::strip(std::string_view(v->get_string()));
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  if (v->is_int64() || v->is_uint64() || v->is_double()) return pj::text_form(*v);
  return std::nullopt;
}

std::optional<StockStatus> availability_of(std::string_view word) {
  std::string w;
  for (char c : word) {
    if (c == '_' || c == ' ' || c == '-') continue;
    w.push_back(platform::ascii::to_lower(c));
  }
  const auto has = [&](std::string_view n) { return w.find(n) != std::string::npos; };
  if (has("outofstock") || has("soldout") || has("discontinued") || has("unavailable") || has("notavailable"))
    return StockStatus::OUT_OF_STOCK;
  if (has("preorder") || has("presale")) return StockStatus::PREORDER;
  if (has("instock") || has("limitedavailability") || has("onlineonly") || has("instoreonly") || w == "available" ||
      w == "true")
    return StockStatus::IN_STOCK;
  if (w == "false") return StockStatus::OUT_OF_STOCK;
  return std::nullopt;
}

namespace {

// A currency named by a key (a sign, a domain suffix).
struct CurrencyOf {
  std::string_view key;
  std::string_view currency;
};

// Currency signs that the price normaliser does not know (it would give such
// an amount its default currency), each naming one currency; ASCII letters
// in lower case, compared without case. Signs that begin with a letter
// count only as a word of their own.
constexpr CurrencyOf LOCAL_SIGNS[] = {
    {"r$", "BRL"},  {"zł", "PLN"},  {"kč", "CZK"},  {"kn", "HRK"},  {"hrk", "HRK"}, {"ft", "HUF"},
    {"lei", "RON"}, {"₽", "RUB"},   {"руб", "RUB"}, {"₺", "TRY"},   {"₪", "ILS"},   {"₩", "KRW"},
    {"₱", "PHP"},   {"฿", "THB"},   {"₫", "VND"},   {"₦", "NGN"},   {"円", "JPY"},  {"лв", "BGN"},
    // Dollars written with their country's letters.
    {"c$", "CAD"},  {"au$", "AUD"}, {"nz$", "NZD"}, {"s$", "SGD"},  {"hk$", "HKD"}, {"nt$", "TWD"},
    {"mx$", "MXN"}};

}  // namespace

std::optional<std::string_view> local_currency_sign(std::string_view t) {
  // The first bytes of the signs, to pass over the rest of the text fast.
  static constexpr auto FIRST = [] {
    std::array<bool, 256> first{};
    for (const CurrencyOf& sign : LOCAL_SIGNS) first[static_cast<unsigned char>(sign.key.front())] = true;
    return first;
  }();
  const std::size_t n = std::min<std::size_t>(t.size(), 256);
  const auto letter = [&](std::size_t i) { return i < n && platform::ascii::is_alpha(t[i]); };
  for (std::size_t at = 0; at < n; ++at) {
    if (!FIRST[static_cast<unsigned char>(platform::ascii::to_lower(t[at]))]) continue;
    for (const CurrencyOf& sign : LOCAL_SIGNS) {
      if (at + sign.key.size() > n) continue;
      std::size_t k = 0;
      while (k < sign.key.size() && platform::ascii::to_lower(t[at + k]) == sign.key[k]) ++k;
      if (k < sign.key.size()) continue;
      const bool word = platform::ascii::is_alpha(sign.key.front());
      if (!word || (!(at > 0 && letter(at - 1)) && !letter(at + sign.key.size()))) return sign.currency;
    }
  }
  return std::nullopt;
}

namespace {

// Currencies without minor units (ISO 4217), and the rupiah, whose prices
// are whole: "24.990" in one of them is twenty-four thousand.
constexpr std::string_view WHOLE_CURRENCIES[] = {"CLP", "JPY", "KRW", "ISK", "VND", "PYG", "UGX", "IDR", "XAF",
                                                 "XOF", "XPF", "BIF", "DJF", "GNF", "KMF", "RWF", "VUV"};
// Currencies with three decimals, where "1.250" may be one and a quarter.
constexpr std::string_view THOUSANDTH_CURRENCIES[] = {"KWD", "BHD", "OMR", "JOD", "TND", "LYD", "IQD"};

[[nodiscard]] bool one_of(std::string_view c, std::span<const std::string_view> set) {
  return std::find(set.begin(), set.end(), c) != set.end();
}

// Currencies whose sign is a bare "$".
constexpr std::string_view DOLLAR_SIGN_CURRENCIES[] = {"USD", "CAD", "AUD", "NZD", "SGD", "HKD", "TWD", "MXN",
                                                       "CLP", "COP", "ARS", "UYU", "DOP", "JMD", "TTD", "BSD",
                                                       "BBD", "BZD", "FJD", "NAD", "LRD", "SRD", "GYD", "BND"};

// Where the first number of `t` lies when it is written with dots between
// groups of three digits and no other separator ("24.990", "1.299.990"):
// [begin, end) and the count of dots; nullopt for any other number.
struct DottedGroups {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t dots = 0;
};
[[nodiscard]] std::optional<DottedGroups> dotted_groups(std::string_view t) {
  const std::size_t begin = t.find_first_of("0123456789");
  if (begin == std::string_view::npos || (begin > 0 && (t[begin - 1] == '.' || t[begin - 1] == ','))) return std::nullopt;
  DottedGroups g{begin, begin, 0};
  std::size_t lead = 0;
  for (; g.end < t.size() && platform::ascii::is_digit(t[g.end]); ++g.end) ++lead;
  if (lead > 3 || t.substr(begin, lead) == "0") return std::nullopt;
  while (g.end + 3 < t.size() && t[g.end] == '.' && platform::ascii::is_digit(t[g.end + 1]) &&
         platform::ascii::is_digit(t[g.end + 2]) && platform::ascii::is_digit(t[g.end + 3]) &&
         (g.end + 4 == t.size() || !platform::ascii::is_digit(t[g.end + 4]))) {
    g.end += 4;
    ++g.dots;
  }
  if (g.dots == 0) return std::nullopt;
  // A comma or another digit group after it makes some other number.
  if (g.end < t.size() && (t[g.end] == ',' || t[g.end] == '.')) return std::nullopt;
  return g;
}

}  // namespace

bool dollar_sign_currency(std::string_view code) { return one_of(code, DOLLAR_SIGN_CURRENCIES); }

namespace {

// Whether `t` writes "US$" or "USD" (any case).
[[nodiscard]] bool names_us_dollar(std::string_view t) noexcept {
  for (std::size_t i = 0; i + 2 < t.size(); ++i) {
    if ((t[i] == 'u' || t[i] == 'U') && (t[i + 1] == 's' || t[i + 1] == 'S') &&
        (t[i + 2] == '$' || t[i + 2] == 'd' || t[i + 2] == 'D'))
      return true;
  }
  return false;
}

// An amount as the price normaliser reads it, with the currency that the
// text or `hint` names (none for a text that names none it knows).
[[nodiscard]] std::optional<Amount> read_plain_amount(std::string_view t, std::optional<std::string_view> hint) {
  // A text of digits and separators alone names no currency.
  const bool bare = std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == ',' || c == ' ' || c == '\'' || c == '-' || c == '+';
  });
  std::optional<std::string> upper_hint;
  if (hint && !text::strip(*hint).empty()) upper_hint = text::upper(text::strip(*hint));
  std::optional<std::string_view> h;
  if (upper_hint) h = *upper_hint;
  auto p = PriceNormalizer::parse(t, h);
  if (!p || !(p->amount > 0) || p->amount > 1e9) return std::nullopt;
  Amount a;
  a.value = p->amount;
  // "$" alone, not "US$" nor a code: some dollar or peso.
  const bool bare_dollar = p->currency == "USD" && t.find('$') != std::string_view::npos && !names_us_dollar(t);
  if (auto local = local_currency_sign(t)) {
    a.currency = std::string(*local);
  } else if (upper_hint) {
    // The offer's own currency says which dollar a bare "$" is.
    a.currency = bare_dollar && dollar_sign_currency(*upper_hint) ? *upper_hint : p->currency;
  } else if (!bare && (p->currency != "USD" || t.find('$') != std::string_view::npos ||
                       scan::find_caseless(t, "usd") != scan::npos)) {
    // Without a hint the normaliser says USD for a text that names no
    // currency it knows: such a text leaves the currency to the page.
    a.currency = p->currency;
    a.bare_dollar = bare_dollar;
  }
  return a;
}

}  // namespace

std::optional<Amount> read_amount(std::string_view raw, std::optional<std::string_view> hint, AmountText kind) {
  const std::string_view t = text::strip(raw);
  if (t.empty() || t.size() > 200) return std::nullopt;
  // Dots between groups of three digits are thousands separators when there
  // are two or more of them, when the currency has no minor unit, or, in
  // text that the page shows, unless the currency has three decimals: the
  // price normaliser takes a lone one for a decimal point.
  if (const auto g = dotted_groups(t)) {
    bool thousands = g->dots > 1;
    if (!thousands) {
      const auto as_decimal = read_plain_amount(t, hint);
      const std::string_view currency = as_decimal && as_decimal->currency ? *as_decimal->currency : std::string_view{};
      thousands = one_of(currency, WHOLE_CURRENCIES) ||
                  (kind == AmountText::shown && !one_of(currency, THOUSANDTH_CURRENCIES));
    }
    if (thousands) {
      std::string whole(t.substr(0, g->begin));
      for (char c : t.substr(g->begin, g->end - g->begin))
        if (c != '.') whole.push_back(c);
      whole += t.substr(g->end);
      return read_plain_amount(whole, hint);
    }
  }
  return read_plain_amount(t, hint);
}

const ExtendedLiterals& extended_literals() {
  static const ExtendedLiterals table;
  return table;
}

}  // namespace quorvant::commerce::detail::extended

namespace quorvant::commerce::detail {

std::span<const std::string_view> extended_index_keys() {
  static const auto keys = [] {
    const extended::ExtendedLiterals& t = extended::extended_literals();
    std::array<std::string_view, 8> k{};
    std::size_t n = 0;
    for (const auto* l : {&t.price, &t.title, &t.item_type, &t.rdfa_type, &t.rdfa_property, &t.ecommerce, &t.state,
                          &t.view_content})
      k[n++] = l->key();
    return k;
  }();
  static_assert(std::tuple_size_v<decltype(keys)> <= platform::scan::CaselessText::MAX_INDEXED);
  return keys;
}

}  // namespace quorvant::commerce::detail

namespace quorvant::commerce::detail::extended {

scan::CaselessText index_page(std::string_view html) {
  const auto keys = extended_index_keys();
  return scan::CaselessText(html, keys.data(), keys.size());
}

// ---------------------------------------------------------------- meta tags

Evidence meta_evidence(const MetaTags& meta) {
  Evidence e;
  const auto tag = [&](std::string_view k) -> const std::string* { return meta.find(k); };
  const std::string* currency = nullptr;
  for (std::string_view k : {"og:price:currency", "product:price:currency", "product:sale_price:currency"}) {
    if ((currency = tag(k)) != nullptr) break;
  }
  if (currency) e.any_currency = text::upper(text::strip(*currency));
  for (std::string_view k : {"og:price:amount", "product:sale_price:amount", "product:price", "og:price"}) {
    const std::string* amount = tag(k);
    if (amount == nullptr) continue;
    std::optional<std::string_view> hint;
    if (e.any_currency) hint = *e.any_currency;
    if (auto a = read_amount(*amount, hint)) {
      e.amount = a->value;
      e.currency = a->currency;
      break;
    }
  }
  // Card labels: "twitter:label1" = "Price", "twitter:data1" = "$12.99".
  if (!e.amount) {
    for (char n : {'1', '2', '3', '4'}) {
      const std::string* label = tag(std::string("twitter:label") + n);
      const std::string* data = tag(std::string("twitter:data") + n);
      if (label == nullptr || data == nullptr || !contains_caseless(*label, "price")) continue;
      if (auto a = read_amount(*data, std::nullopt); a && a->currency) {
        e.amount = a->value;
        e.currency = a->currency;
        break;
      }
    }
  }
  for (std::string_view k : {"product:retailer_item_id", "product:sku", "og:sku", "product:mfr_part_no"}) {
    if (const std::string* id = tag(k)) {
      e.sku = std::string(text::strip(*id));
      break;
    }
  }
  for (std::string_view k : {"og:availability", "product:availability", "og:product:availability"}) {
    if (const std::string* a = tag(k)) {
      e.stock = availability_of(*a);
      if (e.stock) break;
    }
  }
  return e;
}

// ------------------------------------------------------------ script state

// Only ASCII letters are lowered, as the caseless find compares them; the
// first 256 bytes keep it bounded.
TitleWords title_words(std::string_view name, const PageTitles& titles) {
  std::string lowered(name.substr(0, 256));
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto word_byte = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
  };
  TitleWords out;
  for (std::size_t i = 0; i < lowered.size();) {
    while (i < lowered.size() && !word_byte(lowered[i])) ++i;
    std::size_t j = i;
    while (j < lowered.size() && word_byte(lowered[j])) ++j;
    const std::string_view word = std::string_view(lowered).substr(i, j - i);
    i = j;
    if (word.size() < 3) continue;
    ++out.words;
    for (std::string_view t : titles) {
      if (scan::find_caseless(t.substr(0, 1024), word) != scan::npos) {
        ++out.found;
        break;
      }
    }
  }
  return out;
}

namespace {

/// Largest state object read.
constexpr std::size_t MAX_STATE = 4u << 20;
/// Objects visited per state object.
constexpr std::size_t MAX_STATE_NODES = 200'000;

[[nodiscard]] const bj::value* member(const bj::value& v, std::string_view k) {
  return v.is_object() ? v.get_object().if_contains(k) : nullptr;
}

[[nodiscard]] std::optional<std::string> first_scalar(const bj::value& o, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    if (auto t = scalar_text(member(o, k))) return t;
  }
  return std::nullopt;
}

// A product entry of an analytics object or a state object: price, currency,
// identifier and availability.
void read_product_entry(const bj::value& p, std::optional<std::string> currency, Evidence& e) {
  if (auto c = first_scalar(p, {"currency", "currencyCode", "priceCurrency"})) currency = text::upper(*c);
  const bj::value* price = member(p, "price");
  if (price != nullptr && price->is_object()) {
    // {"price": {"value": 12.5, "currency": "EUR"}} and similar.
    if (auto c = first_scalar(*price, {"currency", "currencyCode", "priceCurrency"})) currency = text::upper(*c);
    price = [&]() -> const bj::value* {
      for (std::string_view k : {"value", "amount", "current", "sale", "final", "price"}) {
        if (const bj::value* v = member(*price, k); v != nullptr && (v->is_number() || v->is_string())) return v;
      }
      return nullptr;
    }();
  }
  if (auto raw = scalar_text(price)) {
    std::optional<std::string_view> hint;
    if (currency) hint = *currency;
    if (auto a = read_amount(*raw, hint)) {
      e.amount = a->value;
      e.currency = a->currency;
    }
  }
  e.sku = first_scalar(p, {"sku", "item_id", "id", "productId", "product_id"});
  if (auto a = first_scalar(p, {"availability", "stock_status", "stockStatus", "inStock", "in_stock", "available"})) {
    e.stock = availability_of(*a);
  } else if (const bj::value* b = member(p, "inStock"); b != nullptr && b->is_bool()) {
    e.stock = b->get_bool() ? StockStatus::IN_STOCK : StockStatus::OUT_OF_STOCK;
  }
}

[[nodiscard]] bool any_title(const PageTitles& titles) {
  return std::any_of(titles.begin(), titles.end(), [](std::string_view t) { return !text::strip(t).empty(); });
}

// Whether a product entry's name may name the page's product: it shares a
// word of three or more bytes with one of the page's titles (ASCII letters
// without case), or it has no such word, or the page has no title. A
// tracking object that names some other product (a recommendation, a
// template left with its example product) gives nothing.
[[nodiscard]] bool may_be_the_product(const bj::value& entry, const PageTitles& titles) {
  const std::optional<std::string> name = first_scalar(entry, {"name", "title", "productName"});
  if (!name || !any_title(titles)) return true;
  const TitleWords w = title_words(*name, titles);
  return w.words == 0 || w.found > 0;
}

// An analytics "ecommerce" object: the product of a detail view
// ("detail.products"), else of "items" or "products".
[[nodiscard]] Evidence read_ecommerce(const bj::value& ecommerce, const PageTitles& titles) {
  Evidence e;
  std::optional<std::string> currency = first_scalar(ecommerce, {"currencyCode", "currency"});
  if (currency) currency = text::upper(*currency);
  const bj::value* list = nullptr;
  if (const bj::value* detail = member(ecommerce, "detail")) list = member(*detail, "products");
  if (list == nullptr) list = member(ecommerce, "items");
  if (list == nullptr) list = member(ecommerce, "products");
  if (list == nullptr || !list->is_array() || list->get_array().empty()) return e;
  const bj::value& first = list->get_array().front();
  if (first.is_object() && may_be_the_product(first, titles)) read_product_entry(first, currency, e);
  if (!e.currency) e.any_currency = currency;
  return e;
}

// Whether an object of a state tree looks like the page's product: a price
// and an identifier or a name.
[[nodiscard]] bool product_like(const bj::object& o) {
  const bj::value* price = o.if_contains("price");
  if (price == nullptr || price->is_null() || price->is_bool() || price->is_array()) return false;
  return o.contains("sku") || o.contains("name") || o.contains("title") || o.contains("productId");
}

class StateSearch {
 public:
  explicit StateSearch(const PageTitles& titles) : titles_(titles) {}
  void walk(const bj::value& v, std::size_t depth) {
    if (found_ || ++nodes_ > MAX_STATE_NODES || depth > 64) return;
    if (v.is_array()) {
      for (const bj::value& e : v.get_array()) walk(e, depth + 1);
      return;
    }
    if (!v.is_object()) return;
    const bj::object& o = v.get_object();
    if (product_like(o) && may_be_the_product(v, titles_)) {
      Evidence e;
      read_product_entry(v, std::nullopt, e);
      if (e.amount) {
        found_ = std::move(e);
        return;
      }
    }
    for (const auto& kv : o) {
      if (kv.value().is_object() || kv.value().is_array()) walk(kv.value(), depth + 1);
    }
  }
  [[nodiscard]] const std::optional<Evidence>& found() const noexcept { return found_; }

 private:
  const PageTitles& titles_;
  std::optional<Evidence> found_;
  std::size_t nodes_ = 0;
};

// The object or array literal that follows `at` after spaces and the
// characters of `between` only, as JSON; `end` is set past the literal when
// there is one.
[[nodiscard]] std::optional<bj::value> literal_after(std::string_view html, std::size_t at, std::string_view between,
                                                     std::size_t limit, std::size_t& end) {
  std::size_t i = at;
  const std::size_t stop = std::min(html.size(), at + 64);
  while (i < stop && (html[i] == ' ' || html[i] == '\n' || html[i] == '\t' || html[i] == '\r' ||
                      between.find(html[i]) != std::string_view::npos))
    ++i;
  if (i >= stop || (html[i] != '{' && html[i] != '[')) return std::nullopt;
  end = literal_end(html, i, limit);
  if (end == std::string_view::npos) {
    end = i + 1;
    return std::nullopt;
  }
  const std::string_view body = html.substr(i, end - i);
  if (auto strict = pj::parse(body)) return strict;
  return parse_lenient_json(body);
}

}  // namespace

Evidence script_state_evidence(const scan::CaselessText& page, const PageTitles& titles) {
  const std::string_view html = page.text();
  Evidence found;
  // Analytics objects: `"ecommerce": {...}` or `ecommerce: {...}`.
  std::size_t resume = 0;
  for_each_literal(page, extended_literals().ecommerce, 200, [&](std::size_t at) {
    if (at < resume) return true;
    std::size_t after = at + 9;
    if (after < html.size() && (html[after] == '"' || html[after] == '\'')) ++after;
    const auto v = literal_after(html, after, ":", 256u << 10, resume);
    if (!v) return true;
    Evidence e = read_ecommerce(*v, titles);
    if (!e.amount) return true;
    found = std::move(e);
    return false;
  });
  if (found.amount) return found;
  // State objects assigned to a global: `window.__INITIAL_STATE__ = {...}`.
  {
    // The global's name: "__INITIAL_STATE__", "__PRELOADED_STATE__", ...
    const platform::search::PageLiteral& literal = extended_literals().state;
    for_each_literal(page, literal, 16, [&](std::size_t at) {
      std::size_t after = at + literal.text.size();
      if (after < html.size() && (html[after] == '"' || html[after] == '\'' || html[after] == ']')) ++after;
      std::size_t end = 0;
      const auto v = literal_after(html, after, "=:]'\"", MAX_STATE, end);
      if (!v) return true;
      StateSearch search(titles);
      search.walk(*v, 0);
      if (!search.found()) return true;
      found = *search.found();
      return false;
    });
  }
  if (found.amount) return found;
  // A product view of an advertising pixel: fbq('track', 'ViewContent',
  // {value: 45.5, currency: 'NZD', ...}), whose value is the product's price.
  for_each_literal(page, extended_literals().view_content, 8, [&](std::size_t at) {
    const std::size_t from = at > 32 ? at - 32 : 0;
    if (html.substr(from, at - from).find("track") == std::string_view::npos) return true;
    std::size_t end = 0;
    const auto v = literal_after(html, at + 11, "'\",", 16u << 10, end);
    if (!v || !v->is_object()) return true;
    const bj::value* value = member(*v, "value");
    if (value == nullptr || !(value->is_number() || value->is_string())) return true;
    std::optional<std::string> currency = first_scalar(*v, {"currency"});
    if (currency) currency = text::upper(*currency);
    std::optional<std::string_view> hint;
    if (currency) hint = *currency;
    const auto raw = scalar_text(value);
    const auto a = raw ? read_amount(*raw, hint) : std::nullopt;
    if (!a) return true;
    found.amount = a->value;
    found.currency = a->currency;
    return false;
  });
  return found;
}

// ---------------------------------------------------------- visible markup

namespace {

/// Price-named attributes examined per page.
constexpr std::size_t MAX_PRICE_HITS = 20'000;
/// The stretch of markup after the product title read for labels and words.
constexpr std::size_t PRODUCT_AREA = 64u << 10;
/// The visible text after the title in which a shop-code label must begin
/// to count as the product's own (further down, codes belong to other
/// products as often).
constexpr std::size_t SHOWN_CODE_TEXT = 4096;

// Words of a price-named attribute, in three groups: words that mark some
// other price than the one the product sells at now; from CONTEXT_FROM,
// words of the widget it sits in, which mostly holds no product price
// (labels, sliders, badges) unless the name also says it is the current
// price ("slider-price-new", "promo-sale-price"), with a word from
// CURRENT_FROM on.
constexpr std::string_view PRICE_NAME_WORDS[] = {
    "old",     "was",    "regular",  "list",   "strike", "compare", "original", "before", "rrp",     "saving",
    "save",    "discount", "per",    "unit",   "shipping", "delivery", "instal", "monthly", "range", "filter",
    "crossed", "previous", "msrp",   "retail", "from",    "tax",     "vat",      "tier",   "total",   "cart",
    "basket",  "loyal",  "reduction", "uvp",   "prix-barre", "barre", "streich", "recommended", "sort",
    // The widget.
    "slider", "label", "title", "currency", "symbol", "badge", "promo", "spinner", "pricing", "popup",
    // The current price.
    "new", "now", "sale", "special", "current", "final", "actual", "offer"};
constexpr std::size_t CONTEXT_FROM = 39;
constexpr std::size_t CURRENT_FROM = 49;
static_assert(PRICE_NAME_WORDS[CONTEXT_FROM] == "slider" && PRICE_NAME_WORDS[CURRENT_FROM] == "new");

// Whether a price-naming attribute value names the price the product sells at.
[[nodiscard]] bool names_the_price(std::string_view value) {
  static const PhraseFinder words(PRICE_NAME_WORDS);
  bool context = false;
  bool current = false;
  for (auto hit = words.first(value); hit; hit = words.first(value, hit->pos + 1)) {
    if (hit->phrase < CONTEXT_FROM) return false;
    (hit->phrase < CURRENT_FROM ? context : current) = true;
  }
  return !context || current;
}

// A currency symbol or code next to the number of a short text.
[[nodiscard]] bool names_currency(std::string_view t) {
  for (std::string_view sym : {"$", "€", "£", "¥", "₹", "kr", "CHF", "￥", "Rs", "USD", "EUR", "GBP", "PLN", "SEK", "JPY",
                               "CAD", "AUD", "PKR", "INR", "DKK", "NOK"}) {
    if (t.find(sym) != std::string_view::npos) return true;
  }
  return local_currency_sign(t).has_value();
}

// Quantities a unit price is given for: "2,50 € / kg", "$1.20 per 100 g",
// "4,99 € pro Stück", "3,10 € le litre".
constexpr std::string_view UNIT_WORDS[] = {"kg", "g", "gr", "mg", "l", "lt", "ml", "cl", "litre", "liter", "m", "m2",
                                           "m²", "cm", "mm", "st", "stk", "stück", "pc", "pcs", "piece", "pack",
                                           "unit", "each", "ea", "oz", "lb", "ct", "sqm", "sq"};

// Whether a price text gives a price per quantity: after the amount, "/",
// "per", "pro", "je", "le", "la", "al" or "por", an optional count, then a
// unit word.
[[nodiscard]] bool unit_price_text(std::string_view t) {
  const std::size_t digit = t.find_first_of("0123456789");
  if (digit == std::string_view::npos) return false;
  const auto lower = [&](std::size_t i) { return i < t.size() ? platform::ascii::to_lower(t[i]) : '\0'; };
  // Whether a unit word (at most 8 bytes, compared lower-cased) follows
  // `i` after spaces, a count and its separators.
  const auto unit_at = [&](std::size_t i) {
    while (i < t.size() && (t[i] == ' ' || platform::ascii::is_digit(t[i]) || t[i] == ',' || t[i] == '.')) ++i;
    std::array<char, 8> word{};
    std::size_t n = 0;
    for (; i < t.size() && t[i] != ' ' && t[i] != ')' && t[i] != '.' && t[i] != ','; ++i) {
      if (n == word.size()) return false;
      word[n++] = lower(i);
    }
    const std::string_view w(word.data(), n);
    return std::find(std::begin(UNIT_WORDS), std::end(UNIT_WORDS), w) != std::end(UNIT_WORDS);
  };
  for (std::size_t i = digit; i < t.size(); ++i) {
    if (t[i] == '/') {
      if (unit_at(i + 1)) return true;
    } else if (t[i] == ' ') {
      // " per ", " pro ", " je ", " le ", " la ", " al ", " por ".
      for (std::string_view by : {"per ", "pro ", "je ", "le ", "la ", "al ", "por "}) {
        std::size_t k = 0;
        while (k < by.size() && lower(i + 1 + k) == by[k]) ++k;
        if (k == by.size() && unit_at(i + 1 + k)) return true;
      }
    }
  }
  return false;
}

// Whether `at` lies inside a link (an "<a" opened within 2 KiB before it
// and not closed since): a price in a link is another product's tile.
[[nodiscard]] bool inside_link(std::string_view html, std::size_t at) {
  const std::size_t from = at > 2048 ? at - 2048 : 0;
  const std::string_view before = html.substr(from, at - from);
  for (std::size_t i = before.size(); i-- > 0;) {
    if (before[i] != '<' || i + 2 >= before.size()) continue;
    const char c1 = before[i + 1];
    const char c2 = before[i + 2];
    const bool closing_a = c1 == '/' && (c2 == 'a' || c2 == 'A') &&
                           (i + 3 >= before.size() || before[i + 3] == '>' || before[i + 3] == ' ');
    if (closing_a) return false;
    if ((c1 == 'a' || c1 == 'A') && (c2 == ' ' || c2 == '\n' || c2 == '\t')) return true;
  }
  return false;
}

// Whether the price element at `at` gives a former price (struck through)
// or another product's (inside a link).
[[nodiscard]] bool former_price(std::string_view html, std::size_t at) {
  return struck_tag_at(html, at) || inside_struck(html, at) || inside_link(html, at);
}

struct PriceCandidate {
  std::size_t pos = 0;
  Amount amount;
  std::string name;        // the price-naming attribute's value
  signed char former = -1;  // former_price, once looked at (-1 before)
};

// Elements whose class, id or data attribute names a price and whose text
// is a short amount with a currency, in page order. With a `title`, the
// list ends at the first element from the title on that is no former
// price: nearest_price takes that one, and looks at none after it.
[[nodiscard]] std::vector<PriceCandidate> price_elements(const scan::CaselessText& page,
                                                         std::size_t title) {
  const std::string_view html = page.text();
  std::vector<PriceCandidate> out;
  std::size_t skip_to = 0;
  BracketScan brackets(html);
  for_each_literal(page, extended_literals().price, MAX_PRICE_HITS, [&](std::size_t at) {
    if (at < skip_to) return true;
    const auto tag = tag_around(html, at, brackets);
    if (!tag) return true;
    skip_to = tag->end;
    if (tag->name == "script" || tag->name == "style" || tag->name == "meta" || tag->name == "link" ||
        tag->name == "input" || tag->name == "option" || tag->name == "select" || tag->name == "form" ||
        tag->name == "img" || tag->name == "a" || tag->name == "button" || tag->name == "svg" || tag->name == "path")
      return true;
    const std::string holder = attribute_holding(*tag, at - (tag->attrs.data() - html.data()));
    if (holder != "class" && holder != "id" && !holder.starts_with("data-") && holder != "itemprop") return true;
    const std::optional<std::string_view> value = attribute(*tag, holder);
    if (!value) return true;
    if (!names_the_price(*value)) return true;
    // A data attribute may carry the amount itself: data-price="12.99".
    // The element itself must be short: a container of the price and more
    // does not close within the bound.
    bool closed = false;
    std::string t = element_text(html, *tag, 600, &closed, true);
    if (!closed || t.empty() || t.size() > 48 || !names_currency(t) || unit_price_text(t)) return true;
    const auto a = read_amount(t, std::nullopt, AmountText::shown);
    if (!a) return true;
    PriceCandidate& c = out.emplace_back(PriceCandidate{tag->start, *a, std::string(*value)});
    if (title != scan::npos && c.pos >= title) {
      c.former = former_price(html, c.pos) ? 1 : 0;
      if (c.former == 0) return false;
    }
    return out.size() < 256;
  });
  return out;
}

// Where the product's title element starts, or npos: the first h1 whose
// words are at least half in one of the page's titles (<title>, og:title),
// else the first h1. A page may put other h1s first (a cart pop-up, a
// cookie banner, the shop's logo).
[[nodiscard]] std::size_t title_position(const scan::CaselessText& page, const PageTitles& titles) {
  const std::string_view html = page.text();
  std::size_t first = scan::npos;
  std::size_t found = scan::npos;
  const bool titled = any_title(titles);
  for_each_literal(page, extended_literals().title, 16, [&](std::size_t at) {
    const char next = at + 3 < html.size() ? html[at + 3] : '>';
    if (next != '>' && next != ' ' && next != '\n' && next != '\t' && next != '\r') return true;
    if (first == scan::npos) first = at;
    if (!titled) return false;
    const auto tag = tag_at(html, at);
    if (!tag) return true;
    const TitleWords w = title_words(element_text(html, *tag, 256), titles);
    if (w.found > 0 && 2 * w.found >= w.words) {
      found = at;
      return false;
    }
    return true;
  });
  return found != scan::npos ? found : first;
}

// Add-to-cart controls in attribute names and values ("add-to-cart",
// "addToBasket", "add_to_bag", "buy-now"): a verb, an optional "-" or "_",
// after "add" an optional "to" with its separator, then a container word.
constexpr std::string_view CART_VERBS[] = {"add", "buy"};
constexpr std::string_view ADD_CONTAINERS[] = {"cart", "basket", "bag"};

// Whether markup holds an add-to-cart attribute: one pass for the verbs,
// each followed forwards (its letters have no forms outside ASCII).
[[nodiscard]] bool has_cart_attribute(std::string_view area) {
  static const PhraseFinder verbs(CART_VERBS);
  for (auto hit = verbs.first(area); hit; hit = verbs.first(area, hit->pos + 1)) {
    std::size_t at = hit->pos + CART_VERBS[hit->phrase].size();
    const auto separator = [&] {
      if (at < area.size() && (area[at] == '-' || area[at] == '_')) ++at;
    };
    separator();
    if (hit->phrase == 1) {
      if (scan::caseless_prefix(area, at, "now") != 0) return true;
      continue;
    }
    if (scan::caseless_prefix(area, at, "to") == 2) {
      at += 2;
      separator();
    }
    for (std::string_view word : ADD_CONTAINERS)
      if (scan::caseless_prefix(area, at, word) != 0) return true;
  }
  return false;
}
// Button text in ten languages.
constexpr std::string_view CART_WORDS[] = {
    "add to cart", "add to basket", "add to bag", "buy now", "in den warenkorb", "in den einkaufswagen",
    "ajouter au panier", "añadir al carrito", "agregar al carrito", "añadir a la cesta", "aggiungi al carrello",
    "adicionar ao carrinho", "comprar agora", "in winkelwagen", "in de winkelwagen", "dodaj do koszyka",
    "lägg i varukorgen", "köp nu", "カートに入れる", "カートに追加", "今すぐ買う"};
constexpr std::string_view OUT_OF_STOCK_WORDS[] = {
    "out of stock", "sold out", "currently unavailable", "no longer available", "not available",
    "ausverkauft", "nicht verfügbar", "nicht auf lager", "nicht lieferbar", "derzeit nicht",
    "rupture de stock", "épuisé", "indisponible", "en rupture",
    "agotado", "sin stock", "no disponible", "sin existencias",
    "esaurito", "non disponibile", "non disponibili",
    "esgotado", "indisponível", "sem estoque", "fora de estoque",
    "uitverkocht", "niet op voorraad", "niet leverbaar", "niet beschikbaar",
    "niedostępny", "wyprzedany", "brak w magazynie", "produkt niedostępny",
    "slutsåld", "tillfälligt slut", "ej i lager", "finns inte i lager",
    "在庫切れ", "売り切れ", "品切れ", "在庫なし"};
constexpr std::string_view IN_STOCK_WORDS[] = {
    "in stock", "available now", "ready to ship", "ships today",
    "auf lager", "sofort lieferbar", "vorrätig", "lieferbar",
    "en stock", "disponible",
    "en existencia", "disponible",
    "disponibile", "in magazzino", "disponibilità immediata",
    "em estoque", "disponível",
    "op voorraad", "leverbaar", "direct leverbaar",
    "dostępny", "w magazynie", "dostępność",
    "i lager", "finns i lager", "i butik",
    "在庫あり", "在庫有り", "即納"};

// Words before "not available" that say what is not available, when it is
// not the product: images, videos, reviews.
constexpr std::string_view OTHER_THINGS[] = {"image", "immagine", "imagen", "imagem", "bild", "photo", "foto",
                                             "afbeelding", "zdjęcie", "obraz", "video", "vídeo", "review", "画像"};

// Identifier labels; what follows (a colon, tags, spaces) is skipped and the
// next token is the identifier. The labels before MAKER_LABELS_FROM name
// the shop's own code for the article; the rest name the maker's.
constexpr std::string_view SKU_LABELS[] = {
    "sku:", "sku ", "sku#", "item #", "item no", "item number", "item code", "item id", "product code", "product id",
    "product number", "product no", "article number", "art. no", "art.no", "style #", "style no", "art.-nr",
    "artikelnummer", "artikel-nr", "art.nr", "art. nr", "artnr", "artikelnr", "bestellnummer", "bestell-nr",
    "best.-nr", "produktnummer", "produktnr", "varenr", "varenummer", "artikelcode", "productcode", "produktkod",
    "référence", "réf.", "ref.", "ref:", "numéro d'article", "n° d'article", "referencia", "riferimento", "código",
    "cód.", "codice", "cod.", "cod produs", "numer katalogowy", "nr katalogowy", "numer produktu", "kod produktu",
    "šifra", "\xc5\xa0ifra", "kód", "číslo produktu", "cikkszám", "tuotenumero", "ürün kodu", "ürün no",
    "stok kodu", "артикул", "Артикул", "код товара", "Код товара", "κωδικός", "Κωδικός", "mã sản phẩm", "รหัสสินค้า",
    "商品番号", "商品コード", "商品编号", "商品編號", "货号", "貨號", "상품번호", "상품코드",
    // A classified ad's number.
    "anzeige:", "anzeigennummer", "anzeigen-nr", "numer ogłoszenia", "id ogłoszenia", "n° d'annonce",
    "référence de l'annonce", "código del anuncio", "numero annuncio",
    // The maker's numbers.
    "model:", "model number", "model no", "modelnummer", "part number", "mpn", "herstellernummer", "hersteller-nr",
    "réf. fabricant", "référence fabricant", "品番", "型番"};
constexpr std::size_t MAKER_LABELS_FROM = 85;
static_assert(SKU_LABELS[MAKER_LABELS_FROM] == "model:");

[[nodiscard]] bool id_char(char c) noexcept {
  return platform::ascii::is_alnum(c) || c == '-' || c == '_' || c == '.' || c == '/';
}

// The identifier after a label in visible text: a token of 3 to 40
// identifier characters holding a digit.
[[nodiscard]] std::optional<std::string> identifier_after(std::string_view t, std::size_t from) {
  std::size_t i = from;
  const std::size_t stop = std::min(t.size(), from + 24);
  while (i < stop && (t[i] == ' ' || t[i] == ':' || t[i] == '#' || t[i] == '.' || t[i] == '-' || t[i] == '=')) ++i;
  std::size_t j = i;
  while (j < t.size() && id_char(t[j])) ++j;
  while (j > i && (t[j - 1] == '.' || t[j - 1] == '-' || t[j - 1] == '/')) --j;
  const std::string_view token = t.substr(i, j - i);
  if (token.size() < 3 || token.size() > 40) return std::nullopt;
  if (std::none_of(token.begin(), token.end(), platform::ascii::is_digit)) return std::nullopt;
  return std::string(token);
}

// Labels of an auction's starting price, in the languages of the stock words.
constexpr std::string_view STARTING_PRICE_LABELS[] = {
    "starting price", "starting bid", "opening bid", "start price", "startpreis", "startgebot", "mindestgebot",
    "mise à prix", "prix de départ", "enchère de départ", "prezzo di partenza", "base d'asta", "precio de salida",
    "puja inicial", "lance inicial", "preço inicial", "startprijs", "openingsbod", "cena wywoławcza", "utropspris",
    "開始価格", "スタート価格"};
// The visible text after the title in which a starting-price label must
// begin (the bidding box stands by the title).
constexpr std::size_t STARTING_PRICE_TEXT = 1024;

// The amount that follows a starting-price label in the first
// STARTING_PRICE_TEXT bytes of `visible` (a pass of its own: the
// identifier labels' pass reads far more text), looked for only when the
// last three digits of the whole part of `known` (the page's price) show
// there: the rule only asks whether that price is the starting one.
[[nodiscard]] std::optional<double> starting_price(std::string_view visible, std::optional<double> known) {
  if (!known || !(*known >= 1) || *known >= 1e15) return std::nullopt;
  const auto whole = static_cast<std::uint64_t>(*known);
  const std::size_t width = whole >= 100 ? 3 : whole >= 10 ? 2 : 1;
  std::array<char, 3> digits{};
  std::uint64_t low = whole % 1000;
  for (std::size_t k = 0; k < width; ++k, low /= 10) digits[width - 1 - k] = static_cast<char>('0' + low % 10);
  const std::string_view stretch = visible.substr(0, STARTING_PRICE_TEXT + 96);  // the label and its amount
  if (stretch.find(std::string_view(digits.data(), width)) == std::string_view::npos) return std::nullopt;
  static const PhraseFinder labels(STARTING_PRICE_LABELS);
  const auto hit = labels.first(visible.substr(0, STARTING_PRICE_TEXT));
  if (!hit) return std::nullopt;
  const std::string_view after = visible.substr(hit->pos + STARTING_PRICE_LABELS[hit->phrase].size());
  const std::size_t digit = after.find_first_of("0123456789");
  if (digit == std::string_view::npos || digit > 16) return std::nullopt;
  const auto a = read_amount(after.substr(0, digit + 24), std::nullopt, AmountText::shown);
  return a ? std::optional<double>(a->value) : std::nullopt;
}

struct Labelled {
  std::optional<std::string> first;      // after any label
  std::optional<std::string> shop_code;  // after the first label of the shop's own code, by the title
};

// The identifiers after labels in `visible` (the visible text of the
// product's area of `page`, from `area_begin`): after the first label of
// any kind, and after the first shop-code label that begins before
// `shop_code_before`. With `need_first` false, the scan ends there. On a
// page without fold letters, a token's spelling is found by the ASCII
// caseless scan (the same result).
[[nodiscard]] Labelled labelled_identifiers(const scan::CaselessText& page, std::size_t area_begin,
                                            std::string_view visible, std::size_t shop_code_before,
                                            bool need_first = true) {
  const std::string_view html = page.text();
  Labelled out;
  static const PhraseFinder labels(SKU_LABELS);
  for (auto hit = labels.first(visible); hit; hit = labels.first(visible, hit->pos + 1)) {
    const bool may_be_shown = !out.shop_code && hit->pos < shop_code_before;
    if (!may_be_shown && (out.first || !need_first)) break;
    if (auto id = identifier_after(visible, hit->pos + SKU_LABELS[hit->phrase].size())) {
      // Visible text is lower-cased: take the token as the page writes it.
      const std::string_view area = html.substr(area_begin, std::min(html.size() - area_begin, PRODUCT_AREA));
      const std::size_t raw = scan::CaselessText(area, page).find(*id);
      std::string written = raw == scan::npos ? *id : std::string(area.substr(raw, id->size()));
      if (!out.first) out.first = written;
      if (may_be_shown && hit->phrase < MAKER_LABELS_FROM) out.shop_code = std::move(written);
    }
  }
  return out;
}

// The price element nearest after the title (else the last one shortly
// before it; without a title, the first whose name does not repeat),
// leaving out struck-through ones (former prices; looked at only where
// the choice needs it).
[[nodiscard]] const PriceCandidate* nearest_price(std::string_view html, const std::vector<PriceCandidate>& prices,
                                                  std::size_t title) {
  std::vector<signed char> struck(prices.size());
  for (std::size_t i = 0; i < prices.size(); ++i) struck[i] = prices[i].former;
  const auto former = [&](std::size_t i) {
    if (struck[i] < 0) struck[i] = former_price(html, prices[i].pos) ? 1 : 0;
    return struck[i] == 1;
  };
  const PriceCandidate* best = nullptr;
  for (std::size_t i = 0; i < prices.size() && best == nullptr; ++i) {
    const PriceCandidate& c = prices[i];
    if (title != scan::npos && c.pos < title) continue;
    if (former(i)) continue;
    if (title == scan::npos) {
      // Without a title to stand by, a price name that repeats is a list of
      // other products.
      std::size_t same = 0;
      for (std::size_t j = 0; j < prices.size(); ++j) same += prices[j].name == c.name && !former(j) ? 1 : 0;
      if (same > 1) continue;
    }
    best = &c;
  }
  if (best == nullptr && title != scan::npos) {
    for (std::size_t i = prices.size(); i-- > 0;) {
      if (prices[i].pos >= title) continue;
      if (title - prices[i].pos >= (32u << 10)) break;
      if (!former(i)) {
        best = &prices[i];
        break;
      }
    }
  }
  if (best != nullptr && (title == scan::npos || best->pos < title || best->pos - title < PRODUCT_AREA)) return best;
  return nullptr;
}

}  // namespace

std::optional<Amount> price_by_title(const scan::CaselessText& page, const PageTitles& titles) {
  const std::string_view html = page.text();
  const std::size_t title = title_position(page, titles);
  if (title == scan::npos) return std::nullopt;
  const std::vector<PriceCandidate> prices = price_elements(page, title);
  const PriceCandidate* best = nearest_price(html, prices, title);
  if (best == nullptr || best->pos < title) return std::nullopt;
  return best->amount;
}

Evidence markup_evidence(const scan::CaselessText& page, const PageTitles& titles, MarkupParts parts,
                         MarkupNeeds needs) {
  const std::string_view html = page.text();
  Evidence e;
  const std::size_t title = title_position(page, titles);
  if (parts == MarkupParts::shown_code) {
    if (title != scan::npos) {
      // Enough text for a label that begins in the stretch, and its code.
      const std::string visible = visible_text(page, title, title + PRODUCT_AREA, SHOWN_CODE_TEXT + 128);
      e.shown_sku = labelled_identifiers(page, title, visible, SHOWN_CODE_TEXT, false).shop_code;
      e.starting_price = starting_price(visible, needs.known_price);
    }
    return e;
  }

  // The price element nearest the title; without a title, it also marks
  // where the product's area begins.
  const std::vector<PriceCandidate> prices =
      needs.price || title == scan::npos ? price_elements(page, title) : std::vector<PriceCandidate>{};
  const PriceCandidate* best = nearest_price(html, prices, title);
  if (best != nullptr) {
    e.amount = best->amount.value;
    e.currency = best->amount.currency;
    e.bare_dollar = best->amount.bare_dollar;
  }

  // Labels and stock wording in the product's area: from the title on.
  const std::size_t area_begin = title != scan::npos ? title : (best != nullptr ? best->pos : scan::npos);
  if (area_begin == scan::npos) return e;
  const std::string visible = visible_text(page, area_begin, area_begin + PRODUCT_AREA);
  Labelled labelled = labelled_identifiers(page, area_begin, visible, title != scan::npos ? SHOWN_CODE_TEXT : 0);
  e.sku = std::move(labelled.first);
  e.shown_sku = std::move(labelled.shop_code);
  if (title != scan::npos) e.starting_price = starting_price(visible, needs.known_price);
  // Stock: the earliest wording of either kind; an add-to-cart control
  // alone says in stock.
  static const PhraseFinder out_words(OUT_OF_STOCK_WORDS);
  static const PhraseFinder in_words(IN_STOCK_WORDS);
  // "Image not available" and the like speak of something else.
  std::optional<PhraseFinder::Hit> out_hit;
  static const PhraseFinder other_things(OTHER_THINGS);
  for (out_hit = needs.stock ? out_words.first(visible) : std::nullopt; out_hit;
       out_hit = out_words.first(visible, out_hit->pos + 1)) {
    const std::size_t from = out_hit->pos > 16 ? out_hit->pos - 16 : 0;
    if (!other_things.first(std::string_view(visible).substr(from, out_hit->pos - from))) break;
  }
  std::optional<PhraseFinder::Hit> in_hit;
  for (in_hit = needs.stock ? in_words.first(visible) : std::nullopt; in_hit;
       in_hit = in_words.first(visible, in_hit->pos + 1)) {
    // Negated or longer words ("not available", "indisponible") are not
    // in-stock wording.
    const std::size_t at = in_hit->pos;
    const auto before = [&](std::string_view w) { return at >= w.size() && visible.compare(at - w.size(), w.size(), w) == 0; };
    if (!before("no ") && !before("in") && !before("non ") && !before("nicht ") && !before("not ") && !before("un") &&
        !before("niet ") && !before("nie "))
      break;
  }
  static const PhraseFinder cart_words(CART_WORDS);
  const std::string_view area = html.substr(area_begin, std::min(html.size() - area_begin, PRODUCT_AREA));
  // The controls are looked for only where they can still decide something:
  // the page's type, or the stock when no wording gives it.
  const bool cart_decides = needs.product_page || (needs.stock && !out_hit && !in_hit);
  const bool cart =
      cart_decides && (has_cart_attribute(area) || cart_words.first(visible));
  e.product_page = cart;
  if (out_hit && (!in_hit || out_hit->pos < in_hit->pos)) {
    e.stock = StockStatus::OUT_OF_STOCK;
  } else if (in_hit || cart) {
    e.stock = StockStatus::IN_STOCK;
  }
  return e;
}

// ------------------------------------------------------------------- address

namespace {

/// How far into the page the canonical link is looked for (it sits in the head).
constexpr std::size_t HEAD_LIMIT = 512u << 10;


// The identifier a path segment ends with: a run of five or more digits
// (after one letter, as in "p123456"), or a mixed token of letters and
// digits of 6 to 16 characters.
[[nodiscard]] std::optional<std::string> segment_identifier(std::string_view seg) {
  for (std::string_view ext : {".html", ".htm", ".php", ".aspx", ".asp", ".jsp"}) {
    if (seg.size() > ext.size() && contains_caseless(seg.substr(seg.size() - ext.size()), ext)) {
      seg.remove_suffix(ext.size());
      break;
    }
  }
  const std::size_t cut = seg.find_last_of("-_,");
  const std::string_view tok = cut == std::string_view::npos ? seg : seg.substr(cut + 1);
  const bool digits = !tok.empty() && std::all_of(tok.begin(), tok.end(), platform::ascii::is_digit);
  if (digits && tok.size() >= 5) return std::string(tok);
  if (tok.size() >= 6 && platform::ascii::is_alpha(tok[0]) && std::all_of(tok.begin() + 1, tok.end(), platform::ascii::is_digit))
    return std::string(tok.substr(1));
  const bool alnum = std::all_of(tok.begin(), tok.end(), platform::ascii::is_alnum);
  if (alnum && tok.size() >= 6 && tok.size() <= 16 && std::any_of(tok.begin(), tok.end(), platform::ascii::is_digit) &&
      std::any_of(tok.begin(), tok.end(), platform::ascii::is_alpha))
    return std::string(tok);
  return std::nullopt;
}

// The identifier of an address: from its last two path segments.
[[nodiscard]] std::optional<std::string> address_identifier(std::string_view url) {
  std::string_view path = url;
  if (const std::size_t scheme = path.find("://"); scheme != std::string_view::npos) {
    path.remove_prefix(scheme + 3);
    const std::size_t slash = path.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    path.remove_prefix(slash);
  }
  path = path.substr(0, path.find_first_of("?#"));
  int seen = 0;
  while (!path.empty() && seen < 2) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    const std::string_view seg = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (auto id = segment_identifier(seg)) return id;
    ++seen;
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
  }
  return std::nullopt;
}

}  // namespace

// The canonical link of the page's head, or nullopt (a scan of the head:
// the rule runs on few pages, and the link comes early).
std::optional<std::string> canonical_link(const scan::CaselessText& page) {
  const std::string_view html = page.text();
  const scan::CaselessText head(html.substr(0, HEAD_LIMIT), page);
  for (std::size_t at = head.find("canonical"); at != scan::npos; at = head.find("canonical", at + 9)) {
    const auto tag = tag_around(html, at);
    if (!tag || tag->name != "link") continue;
    const auto rel = attribute(*tag, "rel");
    if (!rel || !contains_caseless(*rel, "canonical")) continue;
    if (auto href = attribute(*tag, "href")) return std::string(text::strip(*href));
  }
  return std::nullopt;
}

std::string_view address_path(std::string_view url) {
  std::string_view path = url;
  if (const std::size_t scheme = path.find("://"); scheme != std::string_view::npos) {
    path.remove_prefix(scheme + 3);
    const std::size_t slash = path.find('/');
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
  } else if (path.starts_with("//")) {
    path.remove_prefix(2);
    const std::size_t slash = path.find('/');
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
  }
  path = path.substr(0, path.find_first_of("?#"));
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

Evidence address_evidence(const ParseState& s, const scan::CaselessText& page) {
  Evidence e;
  std::optional<std::string> url = canonical_link(page);
  if (!url) {
    if (const std::string* og = s.meta.find("og:url")) url = *og;
  }
  if (url) e.sku = address_identifier(*url);
  if (!e.sku) e.sku = address_identifier(s.match.direct_url);
  return e;
}

// ------------------------------------------------------------------ currency

namespace {

constexpr CurrencyOf DOMAIN_CURRENCIES[] = {
    {".co.uk", "GBP"}, {".uk", "GBP"},    {".com.au", "AUD"}, {".au", "AUD"}, {".ca", "CAD"},    {".de", "EUR"},
    {".fr", "EUR"},    {".es", "EUR"},    {".it", "EUR"},     {".nl", "EUR"}, {".be", "EUR"},    {".at", "EUR"},
    {".ie", "EUR"},    {".pt", "EUR"},    {".fi", "EUR"},     {".gr", "EUR"}, {".sk", "EUR"},    {".pl", "PLN"},
    {".se", "SEK"},    {".dk", "DKK"},    {".no", "NOK"},     {".ch", "CHF"}, {".cz", "CZK"},    {".hu", "HUF"},
    {".ro", "RON"},    {".jp", "JPY"},    {".in", "INR"},     {".pk", "PKR"}, {".com.br", "BRL"}, {".br", "BRL"},
    {".mx", "MXN"},    {".cl", "CLP"},    {".co", "COP"},     {".ru", "RUB"}, {".tr", "TRY"},    {".kr", "KRW"},
    {".cn", "CNY"},    {".nz", "NZD"},    {".za", "ZAR"},     {".sg", "SGD"}, {".hk", "HKD"},    {".ae", "AED"}};

}  // namespace

std::optional<std::string> page_currency(const ParseState& s) {
  for (std::string_view k : {"og:price:currency", "product:price:currency"}) {
    if (const std::string* c = s.meta.find(k)) {
      const std::string_view v = text::strip(*c);
      if (v.size() == 3) return text::upper(v);
    }
  }
  const std::string_view host = s.domain;
  for (const CurrencyOf& d : DOMAIN_CURRENCIES) {
    if (host.ends_with(d.key)) return std::string(d.currency);
  }
  // The page's language with a region ("de-CH", "en_GB"), read as the
  // domain's country would be.
  if (s.html) {
    const std::string_view head = s.html->substr(0, std::min<std::size_t>(s.html->size(), 4096));
    const std::size_t at = scan::find_caseless(head, "<html");
    const auto tag = at == scan::npos ? std::nullopt : tag_at(head, at);
    const auto lang = tag ? attribute(*tag, "lang") : std::nullopt;
    if (lang && lang->size() == 5 && ((*lang)[2] == '-' || (*lang)[2] == '_')) {
      const std::string region = "." + text::lower(lang->substr(3, 2));
      for (const CurrencyOf& d : DOMAIN_CURRENCIES) {
        if (d.key == region) return std::string(d.currency);
      }
      if (region == ".gb") return std::string("GBP");
      if (region == ".us") return std::string("USD");
    }
  }
  return std::nullopt;
}

}  // namespace quorvant::commerce::detail::extended
