// The structured-data steps of a page parse: seeding from the search
// service's own data, then JSON-LD or page-data resolution, which replace the
// seeds with what the page states about its product.
#include <initializer_list>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "quorvant/commerce/metadata/detail/parse_state.hpp"
#include "quorvant/commerce/normalise/price_normalizer.hpp"
#include "quorvant/errors.hpp"
#include "quorvant/platform/html_unescape.hpp"
#include "quorvant/platform/json.hpp"
#include "quorvant/platform/numbers.hpp"
#include "quorvant/platform/text.hpp"

namespace quorvant::commerce::detail {

namespace bj = boost::json;
namespace pj = platform::json;
namespace text = platform::text;

namespace {

// Returns nullptr only when the key is absent; a key holding JSON null gives a non-null pointer,
// so callers test for both.
const bj::value* field(const bj::object& o, std::string_view key) noexcept {
  return o.if_contains(key);
}

// The first set value among `keys`, or nullptr.
const bj::value* first_set(const bj::object& o, std::initializer_list<std::string_view> keys) noexcept {
  // The order of `keys` is the order of preference, whatever order the object lists them in.
  for (std::string_view k : keys) {
    const bj::value* v = o.if_contains(k);
    if (pj::is_set(v)) return v;
  }
  return nullptr;
}

std::string stripped_text_form(const bj::value& v) {
  // The stripped view points into the temporary text, so it is copied into a string before that
  // temporary ends.
  return std::string(text::strip(pj::text_form(v)));
}

// A text that is not blank, stripped and decoded; nullopt for anything else.
std::optional<std::string> decoded_name(const bj::value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string_view s = text::strip(std::string_view(v->get_string()));
  if (s.empty()) return std::nullopt;
  return platform::html_unescape(s);
}

// Booleans count as numbers here, in step with is_positive and cents_to_amount, which treat true
// as 1.
bool is_number(const bj::value& v) noexcept {
  return v.is_int64() || v.is_uint64() || v.is_double() || v.is_bool();
}

// Greater than zero, with true and false counting as 1 and 0.
bool is_positive(const bj::value& v) noexcept {
  switch (v.kind()) {
    case bj::kind::bool_: return v.get_bool();
    case bj::kind::int64: return v.get_int64() > 0;
    case bj::kind::uint64: return v.get_uint64() > 0;
    case bj::kind::double_: {
      // A double may stand for a large integer whose digits are still available; the sign is then
      // read from the digits and not from the rounded value.
      if (auto digits = pj::big_integer(v)) return digits->front() != '-';
      return v.get_double() > 0.0;
    }
    default: return false;
  }
}

// cents / 100 correctly rounded, as the host's true division gives it; an
// integer is divided exactly by reading its digits with the point moved.
// nullopt when the quotient is too large for a double (the host would raise
// an overflow error): such an amount is ignored like an unreadable number.
std::optional<double> cents_to_amount(const bj::value& v) {
  // Callers check is_number first, since the last line takes whatever is left to be a 64-bit
  // integer. The integer 1999 becomes the digits "1999" with the point moved two places, so 19.99;
  // a true double such as 1250.5 is simply divided, giving 12.505.
  const auto big = pj::big_integer(v);
  if (v.is_double() && !big) return v.get_double() / 100.0;
  if (big) return pj::scaled_integer(*big, 2);
  if (v.is_bool()) return v.get_bool() ? 0.01 : 0.0;
  return pj::scaled_integer(v.is_int64() ? std::to_string(v.get_int64()) : std::to_string(v.get_uint64()), 2);
}

// Of an array only the first entry counts, so ["a.jpg", "b.jpg"] gives "a.jpg". The check for an
// empty array must come before front(), which is undefined on one.
std::optional<std::string> image_text(const bj::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_array()) {
    if (v->get_array().empty()) return std::nullopt;
    return pj::text_form(v->get_array().front());
  }
  if (v->is_string()) return std::string(v->get_string());
  if (v->is_object()) {
    if (const bj::value* url = v->get_object().if_contains("url")) return pj::text_form(*url);
  }
  return std::nullopt;
}

// Amount and currency are replaced together or not at all: when the text cannot be parsed, the
// values already in the state stay.
void apply_price(ParseState& s, const std::string& raw, std::optional<std::string_view> hint) {
  if (auto price = PriceNormalizer::parse(raw, hint)) {
    s.price_amount = price->amount;
    s.price_currency = price->currency;
  }
}

}  // namespace

// Sets each product field to the search service's value or to empty, so that later steps can tell
// a known value from a missing one.
void seed_product_fields(ParseState& s) {
  if (s.match.price) {
    s.price_amount = s.match.price->amount;
    s.price_currency = s.match.price->currency;
  } else {
    s.price_amount.reset();
    s.price_currency.reset();
  }
  // There are three cases: true, false and not stated. Only the last leaves the status empty for
  // later steps to fill.
  if (s.match.in_stock.has_value()) {
    s.stock_status = *s.match.in_stock ? models::StockStatus::IN_STOCK : models::StockStatus::OUT_OF_STOCK;
  } else {
    s.stock_status.reset();
  }
  s.brand.reset();
  s.sku.reset();
  s.condition.reset();
  s.primary_image_url.reset();
}

// Title, price and stock status keep their seeds when the product does not state them, while
// brand, SKU and image are overwritten even with nothing. A value of an unexpected JSON type in
// the variants, the first offer or the currency raises a type error, after some fields have
// already been changed.
void resolve_ld_json(ParseState& s) {
  const auto& products = s.ld_products.products;
  if (products.empty()) return;

  // The first product with an offer, SKU or variants is preferred to an earlier one with only a
  // name; if none has them, the first product is used.
  const bj::object* chosen = products.front();
  for (const bj::object* p : products) {
    if (first_set(*p, {"offers", "sku", "hasVariant"}) != nullptr) {
      chosen = p;
      break;
    }
  }
  const bj::object& product = *chosen;

  if (auto name = decoded_name(field(product, "name"))) s.title = std::move(*name);

  const bj::value* brand = field(product, "brand");
  if (brand != nullptr && brand->is_object() && brand->get_object().contains("name")) {
    s.brand = stripped_text_form(brand->get_object().at("name"));
  } else if (brand != nullptr && brand->is_string()) {
    s.brand = std::string(text::strip(std::string_view(brand->get_string())));
  } else {
    s.brand.reset();
  }

  // The shop's own SKU is preferred, then the trade numbers in this order, and the mpn last.
  if (const bj::value* id = first_set(product, {"sku", "gtin13", "gtin12", "gtin8", "mpn"})) {
    s.sku = stripped_text_form(*id);
  } else {
    s.sku.reset();
  }

  s.primary_image_url = image_text(field(product, "image"));

  const bj::value* offers = field(product, "offers");
  const bj::value* variants = field(product, "hasVariant");
  // Variants are searched only when the product has no offers of its own, and the walk ends at the
  // first variant that has them. SKU and image are taken on the way if still empty, so they can
  // come from an earlier variant: with {sku "A1"} and then {sku "B2", offers}, the SKU is "A1" and
  // the price comes from the second.
  if (!pj::is_set(offers) && variants != nullptr && variants->is_array()) {
    for (const bj::value& v : variants->get_array()) {
      if (!v.is_object()) raise_type_error("dict");
      const bj::object& variant = v.get_object();
      if (const bj::value* o = field(variant, "offers"); pj::is_set(o)) offers = o;
      if (const bj::value* id = field(variant, "sku"); is_empty(s.sku) && pj::is_set(id)) {
        s.sku = stripped_text_form(*id);
      }
      if (const bj::value* img = field(variant, "image"); is_empty(s.primary_image_url) && pj::is_set(img)) {
        if (img->is_array()) s.primary_image_url = pj::text_form(img->get_array().front());
        else if (img->is_string()) s.primary_image_url = std::string(img->get_string());
        else s.primary_image_url.reset();
      }
      if (pj::is_set(offers)) break;
    }
  }
  // As a last resort the offers are borrowed from another product on the page, for example when
  // the chosen one has a SKU and a separate entry holds the price. That entry's SKU is used only
  // if none was found so far.
  if (!pj::is_set(offers)) {
    for (const bj::object* p : products) {
      const bj::value* o = field(*p, "offers");
      if (!pj::is_set(o)) continue;
      offers = o;
      if (const bj::value* id = field(*p, "sku"); is_empty(s.sku) && pj::is_set(id)) {
        s.sku = stripped_text_form(*id);
      }
      break;
    }
  }

  const bj::object* offer = nullptr;
  if (offers != nullptr && offers->is_object()) {
    offer = &offers->get_object();
  } else if (offers != nullptr && offers->is_array() && !offers->get_array().empty()) {
    // Only the first offer of a list is read. A null there counts as no offer, while any other
    // non-object is an error.
    const bj::value& first = offers->get_array().front();
    if (first.is_object()) offer = &first.get_object();
    else if (!first.is_null()) raise_type_error("dict or None");
  }
  // Leaving here keeps the seeded price and stock status.
  if (offer == nullptr || offer->empty()) return;

  const bj::value* offer_price = first_set(*offer, {"price", "lowPrice", "highPrice"});
  // When none of the three is set, highPrice is still passed on if present, and the null test
  // below decides whether it is parsed.
  if (offer_price == nullptr) offer_price = field(*offer, "highPrice");
  const bj::value* currency_value = field(*offer, "priceCurrency");
  std::optional<std::string> offer_currency;
  if (currency_value != nullptr && !currency_value->is_null()) {
    if (!currency_value->is_string()) raise_type_error("str or None");
    offer_currency = std::string(currency_value->get_string());
  }
  if (offer_price != nullptr && !offer_price->is_null()) {
    apply_price(s, pj::text_form(*offer_price), offer_currency);
  }
  // The offer's currency fills a gap only; one that came from the price text or from the seed
  // stays.
  if (is_empty(s.price_currency)) s.price_currency = offer_currency;

  const bj::value* availability = field(*offer, "availability");
  const std::string a = availability != nullptr ? text::lower(pj::text_form(*availability)) : std::string();
  // The text is lower-cased and searched for a part, so "InStock" matches with or without a schema
  // prefix. When no word matches, the seeded status stays.
  if (a.find("instock") != std::string::npos) {
    s.stock_status = models::StockStatus::IN_STOCK;
  } else if (a.find("outofstock") != std::string::npos || a.find("soldout") != std::string::npos) {
    s.stock_status = models::StockStatus::OUT_OF_STOCK;
  } else if (a.find("preorder") != std::string::npos) {
    s.stock_status = models::StockStatus::PREORDER;
  }

  const bj::value* condition = field(*offer, "itemCondition");
  const std::string c = condition != nullptr ? text::lower(pj::text_form(*condition)) : std::string();
  if (c.find("new") != std::string::npos) {  // "newcondition" contains it too
    s.condition = models::ItemCondition::NEW;
  } else if (c.find("used") != std::string::npos) {
    s.condition = models::ItemCondition::USED;
  } else if (c.find("refurbished") != std::string::npos) {
    s.condition = models::ItemCondition::REFURBISHED;
  } else {
    s.condition.reset();
  }
}

// Differs from resolve_ld_json in what it keeps: a seeded price wins over the page's price, and
// the brand is changed only by a text that is not blank.
void resolve_next_data(ParseState& s) {
  if (s.next_product.product == nullptr) return;
  const bj::object& product = *s.next_product.product;

  const bj::value* name = field(product, "name");
  // "title" is read only when "name" is not set; a name that is set but is not a text leaves the
  // seeded title in place.
  if (auto title = decoded_name(pj::is_set(name) ? name : field(product, "title"))) {
    s.title = std::move(*title);
  }

  const bj::value* brand_name = field(product, "brandName");
  const bj::value* brand = pj::is_set(brand_name) ? brand_name : field(product, "brand");
  if (brand != nullptr && brand->is_string()) {
    std::string_view b = text::strip(std::string_view(brand->get_string()));
    if (!b.empty()) s.brand = std::string(b);
  }

  const bj::value* sku = field(product, "sku");
  if (pj::is_set(sku)) s.sku = stripped_text_form(*sku);
  else s.sku.reset();

  if (!s.price_amount.has_value()) {
    const bj::value* cents =
        first_set(product, {"specialDisplayPriceCents", "retailPriceCents", "lowestPriceCents"});
    // The first set cents field must be a positive number: 12345 gives 123.45 in USD. Otherwise
    // the "price" field is tried, but not when the cents are positive and too large to convert;
    // the price then stays empty.
    if (cents != nullptr && is_number(*cents) && is_positive(*cents)) {
      if (auto amount = cents_to_amount(*cents)) {
        s.price_amount = platform::numbers::round2(*amount);
        s.price_currency = "USD";
      }
    } else if (const bj::value* price = field(product, "price"); pj::is_set(price)) {
      apply_price(s, pj::text_form(*price), std::nullopt);
    }
  }

  // Both values are set without reading the product data, so a stock status seeded from the search
  // service is replaced here.
  s.stock_status = models::StockStatus::IN_STOCK;
  s.condition = models::ItemCondition::NEW;
}

}  // namespace quorvant::commerce::detail
