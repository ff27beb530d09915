// Extended rules over structured data: JSON-LD in every shape schema.org
// allows (with a lenient re-read of scripts that strict JSON refuses),
// microdata item properties and RDFa schema.org properties.
#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorvant/commerce/metadata/detail/page_patterns.hpp"
#include "quorvant/commerce/metadata/extended/lenient_json.hpp"
#include "quorvant/commerce/metadata/extended/markup_reader.hpp"
#include "quorvant/commerce/metadata/extended/rules.hpp"
#include "quorvant/platform/ascii.hpp"
#include "quorvant/platform/html_unescape.hpp"
#include "quorvant/platform/json.hpp"
#include "quorvant/platform/text.hpp"

namespace quorvant::commerce::detail::extended {

namespace bj = boost::json;
namespace pj = platform::json;
namespace scan = platform::scan;
namespace text = platform::text;

namespace {

/// Scripts read per page, and objects visited per script.
constexpr std::size_t MAX_SCRIPTS = 64;
/// Products offered at a price kept to choose the page's own from.
constexpr std::size_t MAX_OFFERED = 16;
constexpr std::size_t MAX_NODES = 200'000;
constexpr std::size_t MAX_DEPTH = 64;

// A schema.org type name without its IRI or prefix form, compared without
// case: "http://schema.org/Product", "schema:Product", "Product".
[[nodiscard]] std::string_view local_type(std::string_view t) noexcept {
  const std::size_t cut = t.find_last_of("/:#");
  return cut == std::string_view::npos ? t : t.substr(cut + 1);
}

[[nodiscard]] bool type_is(const bj::value* t, std::initializer_list<std::string_view> names) {
  const auto one = [&](const bj::value& v) {
    if (!v.is_string()) return false;
    const std::string_view local = local_type(std::string_view(v.get_string()));
    for (std::string_view n : names) {
      if (local.size() == n.size() && scan::caseless_prefix(local, 0, n, scan::Caseless::lower) == n.size()) return true;
    }
    return false;
  };
  if (t == nullptr) return false;
  if (t->is_array()) {
    for (const bj::value& e : t->get_array()) {
      if (one(e)) return true;
    }
    return false;
  }
  return one(*t);
}

[[nodiscard]] bool is_product(const bj::object& o) {
  return type_is(o.if_contains("@type"),
                 {"product", "productgroup", "individualproduct", "productmodel", "someproducts", "vehicle", "car"});
}

// The text of the first scalar among `keys` (an object's "@value" counts).
[[nodiscard]] std::optional<std::string> first_text(const bj::object& o, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    const bj::value* v = o.if_contains(k);
    if (v != nullptr && v->is_object()) v = v->get_object().if_contains("@value");
    if (v != nullptr && v->is_array() && !v->get_array().empty()) v = &v->get_array().front();
    if (auto t = scalar_text(v)) return t;
  }
  return std::nullopt;
}

struct OfferReading {
  std::optional<Amount> price;
  std::optional<models::StockStatus> stock;
  std::optional<std::string> currency;
  std::optional<std::string> sku;
};

// An offer, an AggregateOffer or a priceSpecification object: its amount (price,
// else a priceSpecification entry's, else lowPrice), currency and availability.
void read_offer(const bj::object& offer, OfferReading& r, std::size_t depth) {
  if (depth > 4) return;
  std::optional<std::string> currency = first_text(offer, {"priceCurrency", "currency"});
  if (currency && !r.currency) r.currency = text::upper(*currency);
  if (!r.stock) {
    if (auto a = first_text(offer, {"availability"})) r.stock = availability_of(*a);
  }
  if (!r.sku) r.sku = first_text(offer, {"sku"});
  if (!r.price) {
    std::optional<std::string> raw = first_text(offer, {"price", "lowPrice"});
    if (raw) {
      std::optional<std::string_view> hint;
      if (currency) hint = *currency;
      if (auto a = read_amount(*raw, hint); a && a->value > 0) r.price = a;
    }
  }
  if (!r.price) {
    if (const bj::value* pricing = offer.if_contains("priceSpecification")) {
      if (pricing->is_object()) {
        read_offer(pricing->get_object(), r, depth + 1);
      } else if (pricing->is_array()) {
        // The first priceSpecification entry that is not a list or strike-through price.
        for (const bj::value& e : pricing->get_array()) {
          if (!e.is_object()) continue;
          const auto type = first_text(e.get_object(), {"priceType"});
          if (type && (contains_caseless(*type, "list") || contains_caseless(*type, "strike"))) continue;
          read_offer(e.get_object(), r, depth + 1);
          if (r.price) break;
        }
      }
    }
  }
  if (!r.price) {
    // An AggregateOffer may list its offers.
    if (const bj::value* inner = offer.if_contains("offers")) {
      if (inner->is_object()) read_offer(inner->get_object(), r, depth + 1);
      if (inner->is_array()) {
        for (const bj::value& e : inner->get_array()) {
          if (e.is_object()) read_offer(e.get_object(), r, depth + 1);
          if (r.price) break;
        }
      }
    }
  }
}

void read_offers(const bj::value* offers, OfferReading& r) {
  if (offers == nullptr) return;
  if (offers->is_object()) read_offer(offers->get_object(), r, 0);
  if (offers->is_array()) {
    for (const bj::value& e : offers->get_array()) {
      if (e.is_object()) read_offer(e.get_object(), r, 0);
      if (r.price) break;
    }
  }
}

[[nodiscard]] std::optional<std::string> product_identifier(const bj::object& p) {
  if (auto sku = first_text(p, {"sku"})) return sku;
  if (auto id = first_text(p, {"productID", "productId"})) {
    // "sku:123" and "isbn:123" forms name their scheme first.
    const std::size_t colon = id->find(':');
    if (colon != std::string::npos && id->find("//") == std::string::npos) return id->substr(colon + 1);
    return id;
  }
  return first_text(p, {"mpn", "gtin13", "gtin", "gtin12", "gtin14", "gtin8"});
}

// One product offered at a price: its fields and what may name it.
struct Offered {
  Evidence fields;
  std::optional<std::string> name;
  std::optional<std::string> url;  // "url", else "@id"
};

// The product readings of the documents, and the first currency of any offer.
class ProductSearch {
 public:
  void walk(const bj::value& v, std::size_t depth) {
    if (++nodes_ > MAX_NODES || depth > MAX_DEPTH || done()) return;
    if (v.is_array()) {
      for (const bj::value& e : v.get_array()) walk(e, depth + 1);
      return;
    }
    if (!v.is_object()) return;
    const bj::object& o = v.get_object();
    if (is_product(o)) {
      read_product(o, depth);
      return;
    }
    if (type_is(o.if_contains("@type"), {"offer", "aggregateoffer"}) && !found_.amount) {
      // An offer standing alone (its product in "itemOffered").
      OfferReading r;
      read_offer(o, r, 0);
      take(r, nullptr);
    }
    for (const auto& kv : o) {
      if (kv.value().is_object() || kv.value().is_array()) walk(kv.value(), depth + 1);
    }
  }

  [[nodiscard]] const Evidence& found() const noexcept { return found_; }
  [[nodiscard]] const std::vector<Offered>& offered() const noexcept { return offered_; }
  /// Whether further products can still change the result.
  [[nodiscard]] bool done() const noexcept { return complete(found_) && offered_.size() >= MAX_OFFERED; }

 private:

  void read_product(const bj::object& p, std::size_t depth) {
    OfferReading r;
    read_offers(p.if_contains("offers"), r);
    // A product group's variants carry the offers (the first one offered).
    if (const bj::value* variants = p.if_contains("hasVariant"); variants != nullptr && !r.price) {
      const auto one = [&](const bj::value& e) {
        if (!e.is_object()) return;
        read_offers(e.get_object().if_contains("offers"), r);
        if (r.price && !r.sku) r.sku = product_identifier(e.get_object());
      };
      if (variants->is_array()) {
        for (const bj::value& e : variants->get_array()) {
          one(e);
          if (r.price) break;
        }
      } else {
        one(*variants);
      }
    }
    std::optional<std::string> id = product_identifier(p);
    if (!id && r.sku) id = r.sku;
    if (!id) {
      if (const bj::value* parent = p.if_contains("isVariantOf"); parent != nullptr && parent->is_object()) {
        id = product_identifier(parent->get_object());
      }
    }
    r.sku = id;
    if (r.price && offered_.size() < MAX_OFFERED) {
      Offered o;
      o.fields.amount = r.price->value;
      o.fields.currency = r.price->currency;
      o.fields.bare_dollar = r.price->bare_dollar;
      o.fields.stock = r.stock;
      o.fields.sku = r.sku;
      o.name = first_text(p, {"name"});
      o.url = first_text(p, {"url", "@id"});
      offered_.push_back(std::move(o));
    }
    take(r, &p);
    // Products inside this one (variants of a group) come after it.
    if (!found_.amount) {
      if (const bj::value* variants = p.if_contains("hasVariant")) walk(*variants, depth + 1);
    }
  }

  void take(const OfferReading& r, const bj::object* product) {
    // Products after the first complete reading are only kept as offered.
    if (complete(found_)) return;
    if (r.currency && !found_.any_currency) found_.any_currency = r.currency;
    // The first product that is offered at a price gives every field; an
    // earlier one without a price may still give an identifier.
    if (r.price && !found_.amount) {
      found_.product_page = product != nullptr;
      found_.amount = r.price->value;
      found_.currency = r.price->currency;
      if (r.stock) found_.stock = r.stock;
      if (r.sku && product != nullptr) found_.sku = r.sku;
      return;
    }
    if (!found_.amount) {
      if (!found_.sku && r.sku && product != nullptr) found_.sku = r.sku;
      if (!found_.stock && r.stock) found_.stock = r.stock;
    }
  }

  Evidence found_;
  std::vector<Offered> offered_;
  std::size_t nodes_ = 0;
};

// Whether the path of `url` is that of one of the page's addresses.
[[nodiscard]] bool same_path(std::string_view url, std::span<const std::string_view> addresses) {
  const std::string_view path = address_path(url);
  if (path.empty()) return false;
  return std::any_of(addresses.begin(), addresses.end(), [&](std::string_view a) { return address_path(a) == path; });
}

// Whether an identifier of four or more bytes stands in the path of one of
// the page's addresses, between separators ("/lamp-AL4711.html").
[[nodiscard]] bool sku_in_path(const std::optional<std::string>& sku, std::span<const std::string_view> addresses) {
  if (!sku || sku->size() < 4 || sku->size() > 80) return false;
  // The caseless find takes its needle in lower case.
  std::string needle = *sku;
  for (char& c : needle) c = platform::ascii::to_lower(c);
  const auto separator = [](char c) { return !platform::ascii::is_alnum(c); };
  return std::any_of(addresses.begin(), addresses.end(), [&](std::string_view a) {
    const std::string_view path = address_path(a);
    for (std::size_t at = scan::find_caseless(path, needle); at != scan::npos;
         at = scan::find_caseless(path, needle, at + 1)) {
      const std::size_t end = at + needle.size();
      if ((at == 0 || separator(path[at - 1])) && (end == path.size() || separator(path[end]))) return true;
    }
    return false;
  });
}

// Whether at least half the words of the product's name stand in one of
// the page's titles.
[[nodiscard]] bool named_by_titles(const std::optional<std::string>& name, const PageTitles& titles) {
  if (!name) return false;
  const TitleWords w = title_words(*name, titles);
  return w.found > 0 && 2 * w.found >= w.words;
}

// Of several offered products, the index of the one that the page's own
// address, identifier-bearing address or titles name; 0 when the first one
// is named by the strongest test that names any, or none is named.
[[nodiscard]] std::size_t named_offer(const std::vector<Offered>& offered, const scan::CaselessText& page,
                                      const ParseState& s) {
  const std::optional<std::string> canonical = canonical_link(page);
  const std::string* og_url = s.meta.find("og:url");
  std::array<std::string_view, 3> addresses{};
  std::size_t n = 0;
  if (canonical) addresses[n++] = *canonical;
  if (og_url != nullptr) addresses[n++] = *og_url;
  if (!s.match.direct_url.empty()) addresses[n++] = s.match.direct_url;
  const std::span<const std::string_view> own(addresses.data(), n);
  const std::string* og_title = s.meta.find("og:title");
  // Not the final title: the standard steps took it from the first product.
  const PageTitles titles{s.page_title ? std::string_view(*s.page_title) : std::string_view{},
                          og_title != nullptr ? std::string_view(*og_title) : std::string_view{}, std::string_view{}};
  const std::array<std::function<bool(const Offered&)>, 3> tests{
      [&](const Offered& o) { return o.url && same_path(*o.url, own); },
      [&](const Offered& o) { return sku_in_path(o.fields.sku, own); },
      [&](const Offered& o) { return named_by_titles(o.name, titles); }};
  for (const auto& test : tests) {
    for (std::size_t i = 0; i < offered.size(); ++i) {
      if (test(offered[i])) return i;
    }
  }
  return 0;
}

}  // namespace

Evidence json_ld_evidence(const scan::CaselessText& page, const ParseState& s) {
  const std::string_view html = page.text();
  ProductSearch search;
  std::size_t scripts = 0;
  std::size_t resume = 0;
  for_each_literal(page, page_patterns().ld_json_script.literal, MAX_SCRIPTS * 4, [&](std::size_t at) {
    if (at < resume) return true;
    const auto tag = tag_around(html, at);
    if (!tag || tag->name != "script") return true;
    const std::size_t close = page.find("</script", tag->end);
    if (close == scan::npos) return false;
    resume = close;
    const std::string_view body = text::strip(html.substr(tag->end, close - tag->end));
    if (body.empty()) return true;
    std::optional<bj::value> doc = pj::parse(body);
    if (!doc) doc = parse_lenient_json(body);
    if (doc) search.walk(*doc, 0);
    return ++scripts < MAX_SCRIPTS && !search.done();
  });
  Evidence found = search.found();
  const std::vector<Offered>& offered = search.offered();
  if (offered.size() < 2) return found;
  // Several products at a price (a bundle's parts, recommendations, other
  // sizes): the page's own is the one its address or titles name.
  const std::size_t named = named_offer(offered, page, s);
  if (named == 0) return found;
  const Evidence& own = offered[named].fields;
  found.amount = own.amount;
  found.currency = own.currency;
  found.bare_dollar = own.bare_dollar;
  if (own.stock) found.stock = own.stock;
  if (own.sku) found.sku = own.sku;
  found.named_product = true;
  return found;
}

namespace {

// Whether a property's text reads as one identifier: a single token of at
// most 40 bytes holding a digit.
[[nodiscard]] bool identifier_text(std::string_view t) {
  return !t.empty() && t.size() <= 40 && t.find_first_of(" \t\n\r") == std::string_view::npos &&
         std::any_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The value of one item property as the microdata model reads it: meta's
// content, a link's address, a data or meter element's value, a time's
// datetime, else the text. A content attribute on another element is read
// too (shops put machine forms there), except for an identifier whose
// element shows one: the model takes the text, and it is the code the
// shopper sees ("471/1001" beside content="4711001").
[[nodiscard]] std::string property_value(std::string_view html, const Tag& tag, bool identifier, bool price) {
  // A struck-through price is a former one: the offer's price is elsewhere.
  if (price && tag.name != "meta" && (struck_tag_at(html, tag.start) || inside_struck(html, tag.start))) return {};
  if (identifier && tag.name != "meta" && attribute(tag, "content")) {
    std::string shown = element_text(html, tag, 256);
    if (identifier_text(shown)) return shown;
  }
  if (auto c = attribute(tag, "content")) return platform::html_unescape(text::strip(*c));
  if (tag.name == "a" || tag.name == "link" || tag.name == "area") {
    if (auto h = attribute(tag, "href")) return std::string(text::strip(*h));
  }
  if (tag.name == "img" || tag.name == "source" || tag.name == "audio" || tag.name == "video") {
    if (auto h = attribute(tag, "src")) return std::string(text::strip(*h));
  }
  if (tag.name == "data" || tag.name == "meter" || tag.name == "input") {
    if (auto v = attribute(tag, "value")) return platform::html_unescape(text::strip(*v));
  }
  if (tag.name == "meta") return {};
  return element_text(html, tag, 1024, nullptr, price);
}

enum class Prop { price, low_price, currency, availability, sku, product_id, mpn, gtin, count };

[[nodiscard]] std::optional<Prop> prop_named(std::string_view name) {
  const std::string_view local = local_type(text::strip(name));
  struct Entry {
    std::string_view name;
    Prop prop;
  };
  static constexpr std::array<Entry, 10> table{{{"price", Prop::price},
                                                {"lowprice", Prop::low_price},
                                                {"pricecurrency", Prop::currency},
                                                {"availability", Prop::availability},
                                                {"sku", Prop::sku},
                                                {"productid", Prop::product_id},
                                                {"mpn", Prop::mpn},
                                                {"gtin13", Prop::gtin},
                                                {"gtin", Prop::gtin},
                                                {"gtin12", Prop::gtin}}};
  for (const Entry& e : table) {
    if (local.size() == e.name.size() && scan::caseless_prefix(local, 0, e.name, scan::Caseless::lower) == local.size())
      return e.prop;
  }
  return std::nullopt;
}

// The first value of each property, read after the first product scope of
// the page (the whole page when it declares none).
class PropertyReader {
 public:
  explicit PropertyReader(std::string_view html) : html_(html) {}

  void feed(std::size_t at, std::string_view attr_name) {
    const auto tag = tag_around(html_, at, brackets_);
    if (!tag) return;
    const std::optional<std::string_view> names = attribute(*tag, attr_name);
    if (!names) return;
    // A property attribute may list several names.
    for (std::string_view n : text::split(*names)) {
      const auto prop = prop_named(n);
      if (!prop || values_[static_cast<std::size_t>(*prop)]) continue;
      const bool identifier = *prop == Prop::sku || *prop == Prop::product_id || *prop == Prop::mpn ||
                              *prop == Prop::gtin;
      std::string v = property_value(html_, *tag, identifier, *prop == Prop::price || *prop == Prop::low_price);
      if (!text::strip(v).empty()) values_[static_cast<std::size_t>(*prop)] = std::move(v);
    }
  }

  [[nodiscard]] Evidence evidence() const {
    Evidence e;
    const auto& currency = values_[static_cast<std::size_t>(Prop::currency)];
    if (currency) e.any_currency = text::upper(text::strip(*currency));
    for (Prop p : {Prop::price, Prop::low_price}) {
      const auto& raw = values_[static_cast<std::size_t>(p)];
      if (!raw || e.amount) continue;
      std::optional<std::string_view> hint;
      if (e.any_currency) hint = *e.any_currency;
      if (auto a = read_amount(*raw, hint); a && a->value > 0) {
        e.amount = a->value;
        e.currency = a->currency;
        e.bare_dollar = a->bare_dollar;
      }
    }
    if (const auto& a = values_[static_cast<std::size_t>(Prop::availability)]) e.stock = availability_of(*a);
    for (Prop p : {Prop::sku, Prop::product_id, Prop::mpn, Prop::gtin}) {
      const auto& id = values_[static_cast<std::size_t>(p)];
      if (id && !e.sku) e.sku = std::string(text::strip(*id));
    }
    return e;
  }

 private:
  std::string_view html_;
  BracketScan brackets_{html_};
  std::array<std::optional<std::string>, static_cast<std::size_t>(Prop::count)> values_;
};

/// Item properties read per page.
constexpr std::size_t MAX_PROPERTIES = 20'000;

// Where the first product item scope (microdata) or typed resource (RDFa)
// begins, or 0.
[[nodiscard]] std::size_t first_product_scope(const scan::CaselessText& page) {
  const std::string_view html = page.text();
  std::size_t found = 0;
  const ExtendedLiterals& literals = extended_literals();
  for (const platform::search::PageLiteral* literal : {&literals.item_type, &literals.rdfa_type}) {
    const std::string_view attr = literal == &literals.item_type ? "itemtype" : "typeof";
    BracketScan brackets(html);
    for_each_literal(page, *literal, 1000, [&](std::size_t at) {
      const auto tag = tag_around(html, at, brackets);
      if (!tag) return true;
      const auto type = attribute(*tag, attr);
      if (!type) return true;
      for (std::string_view t : text::split(*type)) {
        const std::string_view local = local_type(t);
        if (local.size() == 7 && scan::caseless_prefix(local, 0, "product", scan::Caseless::lower) == 7) {
          if (found == 0 || tag->start < found) found = tag->start;
          return false;
        }
      }
      return true;
    });
  }
  return found;
}

}  // namespace

Evidence microdata_evidence(const scan::CaselessText& page, const scan::CaselessText& more) {
  const std::string_view html = page.text();
  const std::size_t scope = first_product_scope(more);
  PropertyReader microdata(html);
  for_each_literal(page, page_patterns().microdata_price.literal, MAX_PROPERTIES, [&](std::size_t at) {
    if (at >= scope) microdata.feed(at, "itemprop");
    return true;
  });
  Evidence e = microdata.evidence();
  e.product_page = scope != 0 && e.amount;
  if (complete(e)) return e;
  // RDFa: property="schema:price" and the like (meta tags' "og:" and
  // "product:" names are not schema.org properties and are not read here).
  PropertyReader rdfa(html);
  for_each_literal(more, extended_literals().rdfa_property, MAX_PROPERTIES, [&](std::size_t at) {
    if (at < scope) return true;
    const std::string_view rest = html.substr(at + 9, 40);
    if (contains_caseless(rest.substr(0, 4), "og:") || contains_caseless(rest.substr(0, 10), "product:") ||
        contains_caseless(rest.substr(0, 10), "twitter:") || contains_caseless(rest.substr(0, 4), "fb:"))
      return true;
    rdfa.feed(at, "property");
    return true;
  });
  merge_missing(e, rdfa.evidence());
  return e;
}

}  // namespace quorvant::commerce::detail::extended
