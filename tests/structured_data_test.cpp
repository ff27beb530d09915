/*
 * Checks how the product fields of a parse state are filled from three sources: the search match,
 * JSON-LD products and the page data product. The State helper sets the match, runs the seeding
 * and then hands a parsed JSON text to one of the two resolvers, so a resolver starts from seeded
 * fields and can keep or replace them. Most tests are tables whose rows give a JSON text and the
 * fields expected afterwards. Each row builds its own State, so nothing carries over between rows,
 * and the JSON is printed on failure to show which row broke.
 */
#include "quorvant/commerce/metadata/detail/parse_state.hpp"

#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "quorvant/errors.hpp"
#include "quorvant/platform/json.hpp"

namespace {

namespace detail = quorvant::commerce::detail;
namespace pj = quorvant::platform::json;
using quorvant::TypeError;
using quorvant::models::ItemCondition;
using quorvant::models::NormalizedPrice;
using quorvant::models::StockStatus;

using OptText = std::optional<std::string>;

// A parse state seeded like a match with `price` and `stock`, whose JSON-LD
// products are the elements of the array `products`.
struct State {
  // The state under test, left open so that tests can read the resolved fields directly.
  detail::ParseState s;

  // The match and the search title are set first and seed_product_fields runs last, because it
  // copies price and stock out of the match. Without arguments the match has neither, which leaves
  // the seeded fields empty.
  explicit State(std::optional<NormalizedPrice> p = std::nullopt, std::optional<bool> stock = std::nullopt) {
    s.match.price = std::move(p);
    s.match.in_stock = stock;
    s.title = "Search title";
    detail::seed_product_fields(s);
  }
  // Each element of the array has to be a JSON object, since as_object() is called on all of them.
  // The return value refers to this State, so a call on a temporary must be read or copied within
  // the same statement.
  State& ld(std::string_view products) {
    auto doc = pj::parse(products);
    EXPECT_TRUE(doc && doc->is_array()) << products;
    // The document is stored before any pointer is taken: the product pointers lead into the
    // stored element, and pointers into the local doc would dangle once this function returns.
    s.ld_products.documents.push_back(std::move(*doc));
    for (const auto& v : s.ld_products.documents.back().as_array()) {
      s.ld_products.products.push_back(&v.as_object());
    }
    detail::resolve_ld_json(s);
    return *this;
  }
  // The page data counterpart of ld(), for a single object. Here too the product pointer is taken
  // from the stored document after the move, so document and pointer have to stay together in the
  // state.
  State& next(std::string_view product) {
    auto doc = pj::parse(product);
    EXPECT_TRUE(doc && doc->is_object()) << product;
    s.next_product.document = std::move(*doc);
    s.next_product.product = &s.next_product.document->as_object();
    detail::resolve_next_data(s);
    return *this;
  }
};

// The seed price of the resolver tests. No resolver row yields 10.0 from its own JSON, so an
// amount of 10.0 in a result means that the seed was kept.
NormalizedPrice serp_price() { return NormalizedPrice{"$10.00", 10.0, "USD"}; }

// An absent price or stock flag stays nullopt and does not turn into zero or out of stock, while a
// flag of false is a real value and gives OUT_OF_STOCK. The last four checks show that brand,
// identifier, condition and image have no seed.
TEST(SeedProductFields, TakesThePriceAndStockOfTheMatch) {
  State none;
  EXPECT_EQ(none.s.price_amount, std::nullopt);
  EXPECT_EQ(none.s.price_currency, std::nullopt);
  EXPECT_EQ(none.s.stock_status, std::nullopt);

  State priced(serp_price(), true);
  EXPECT_EQ(priced.s.price_amount, 10.0);
  EXPECT_EQ(priced.s.price_currency, "USD");
  EXPECT_EQ(priced.s.stock_status, StockStatus::IN_STOCK);
  EXPECT_EQ(State(std::nullopt, false).s.stock_status, StockStatus::OUT_OF_STOCK);
  EXPECT_EQ(priced.s.brand, std::nullopt);
  EXPECT_EQ(priced.s.sku, std::nullopt);
  EXPECT_EQ(priced.s.condition, std::nullopt);
  EXPECT_EQ(priced.s.primary_image_url, std::nullopt);
}

// The title comes from the chosen product's "name" alone. A number there, or a "title" key in its
// place, leaves the search title as it was; page data differs, as it does read "title".
TEST(ResolveLdJson, ChoosesTheProductAndReadsItsTitle) {
  struct Case {
    std::string_view products;
    std::string_view title;
  } cases[] = {
      {R"([{"name":"A"},{"name":"B","sku":"S"}])", "B"},          // first with offers, sku or variants
      {R"([{"name":"A"},{"name":"B","offers":[]}])", "A"},        // [] is not set: the first one
      {R"([{"name":"A"},{"name":"B","hasVariant":[{}]}])", "B"},
      {R"([{"name":"  Caf&eacute; &amp; Bar  "}])", "Café & Bar"},  // stripped, then decoded
      {R"([{"name":" \u00a0 "}])", "Search title"},                 // blank: unchanged
      {R"([{"name":5}])", "Search title"},
      {R"([{"title":"T"}])", "Search title"},
  };
  for (const auto& c : cases) EXPECT_EQ(State().ld(c.products).s.title, c.title) << c.products;
}

// Values become text in Python's spelling: null as a brand name gives "None" and true as an
// identifier gives "True". Identifiers that are empty, 0 or false count as unset and the next key
// is tried, so {"sku":0,"gtin8":false,"mpn":12.5} ends at "12.5". A blank brand still yields an
// empty string, not nullopt. Image strings are kept untrimmed, and when a list starts with an
// object, that object's JSON text is the result.
TEST(ResolveLdJson, BrandIdentifierAndImage) {
  struct Case {
    std::string_view product;
    OptText brand, sku, image;
  } cases[] = {
      {R"({"brand":{"@type":"Brand"}})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"brand":{"@type":"Brand","name":" Acme "}})", "Acme", std::nullopt, std::nullopt},
      {R"({"brand":{"name":null}})", "None", std::nullopt, std::nullopt},
      {R"({"brand":{"name":12}})", "12", std::nullopt, std::nullopt},
      {R"({"brand":"   "})", "", std::nullopt, std::nullopt},
      {R"({"brand":["Acme"]})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"brand":7})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"sku":"","gtin13":4006381333931})", std::nullopt, "4006381333931", std::nullopt},
      {R"({"sku":" S-1 ","mpn":"M"})", std::nullopt, "S-1", std::nullopt},
      {R"({"sku":0,"gtin8":false,"mpn":12.5})", std::nullopt, "12.5", std::nullopt},
      {R"({"sku":true})", std::nullopt, "True", std::nullopt},
      {R"({"image":["a.jpg","b.jpg"]})", std::nullopt, std::nullopt, "a.jpg"},
      {R"({"image":""})", std::nullopt, std::nullopt, ""},
      {R"({"image":" x.jpg "})", std::nullopt, std::nullopt, " x.jpg "},
      {R"({"image":{"@type":"ImageObject","url":"u.jpg"}})", std::nullopt, std::nullopt, "u.jpg"},
      {R"({"image":{"contentUrl":"u.jpg"}})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"image":[]})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"image":[{"url":"u.jpg","w":1.0}]})", std::nullopt, std::nullopt, R"({"url":"u.jpg","w":1.0})"},
      {R"({"image":3})", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // ld() returns a reference into the temporary State, which dies at the end of this statement.
    // Plain auto copies it in time; auto& would leave the checks below reading a dead object.
    auto st = State().ld("[" + std::string(c.product) + "]");
    EXPECT_EQ(st.s.brand, c.brand) << c.product;
    EXPECT_EQ(st.s.sku, c.sku) << c.product;
    EXPECT_EQ(st.s.primary_image_url, c.image) << c.product;
  }
}

// The product's own identifier and image come before those of its variants, and variants come
// before other products. In the first row V1 gives "S1" and "i1.jpg" but has no offers, so the
// walk goes on to V2, takes the price 2 and keeps "S1". The bare 7 at the end would be a type
// error if it were reached. A variant's image object is passed over, although a product's own
// image object is read through its "url".
TEST(ResolveLdJson, OffersFromVariantsAndOtherProducts) {
  struct Case {
    std::string_view products;
    OptText sku, image;
    std::optional<double> amount;
  } cases[] = {
      // Identifier from V1, offers from V2; the walk stops there (V3 unread).
      {R"([{"hasVariant":[{"sku":"S1","image":["i1.jpg"]},{"sku":"S2","offers":{"price":"2"}},
                          {"offers":{"price":"3"}},7]}])",
       "S1", "i1.jpg", 2.0},
      {R"([{"sku":"P","image":"p.jpg","hasVariant":[{"sku":"S2","image":"v.jpg","offers":{"price":"2"}}]}])", "P",
       "p.jpg", 2.0},
      {R"([{"hasVariant":[{"image":{"url":"v.jpg"}},{"image":"w.jpg"}]}])", std::nullopt, "w.jpg", std::nullopt},
      // No offers anywhere in the product: the first other product with offers.
      {R"([{"hasVariant":[{"sku":""}]},{"sku":"Q","offers":{"price":"5"}},{"sku":"R","offers":{"price":"6"}}])", "Q",
       std::nullopt, 5.0},
      {R"([{"sku":"P","offers":[]},{"sku":"Q","offers":[{"price":"5"}]}])", "P", std::nullopt, 5.0},
  };
  for (const auto& c : cases) {
    auto st = State().ld(c.products);
    EXPECT_EQ(st.s.sku, c.sku) << c.products;
    EXPECT_EQ(st.s.primary_image_url, c.image) << c.products;
    EXPECT_EQ(st.s.price_amount, c.amount) << c.products;
  }
}

// Price, lowPrice and highPrice are tried in that order, and a numeric 0 or an empty string passes
// to the next. If all are unset, the last one decides: with price 0 and highPrice 0 the text "0"
// is parsed to 0.0, but with highPrice absent there is nothing to parse. A parsed amount replaces
// amount and currency together, with USD when no currency is given. Without an amount, the offer's
// currency is taken if the match had no price.
TEST(ResolveLdJson, PriceAndCurrencyOfTheOffer) {
  struct Case {
    std::string_view offers;
    bool seeded;  // the match had a price of $10.00
    std::optional<double> amount;
    OptText currency;
  } cases[] = {
      {R"({"price":"19.99","priceCurrency":"EUR"})", false, 19.99, "EUR"},
      {R"({"price":19.99,"priceCurrency":"GBP"})", true, 19.99, "GBP"},  // replaces the seed
      {R"({"price":"0"})", false, 0.0, "USD"},
      {R"({"price":0,"highPrice":0,"priceCurrency":"EUR"})", false, 0.0, "EUR"},  // the text 0
      {R"({"price":0,"priceCurrency":"EUR"})", false, std::nullopt, "EUR"},         // nothing parsed
      {R"({"price":0,"priceCurrency":null})", false, std::nullopt, std::nullopt},
      {R"({"lowPrice":"7","highPrice":"9"})", false, 7.0, "USD"},
      {R"({"price":"","highPrice":"9"})", false, 9.0, "USD"},
      {R"({"price":"N/A","priceCurrency":"EUR"})", true, 10.0, "USD"},  // unreadable: the seed stays
      {R"({"price":"N/A","priceCurrency":"EUR"})", false, std::nullopt, "EUR"},
      {R"([{"price":"1,299.00 €"}])", false, 1299.0, "EUR"},
      {R"([null])", true, 10.0, "USD"},  // no offer
      {R"({})", true, 10.0, "USD"},
      {R"("19.99")", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    State st(c.seeded ? std::optional(serp_price()) : std::nullopt);
    // Wrapping the offers in a lone product leaves no other product to fall back on, so a row
    // without a usable offer shows the seed untouched.
    st.ld(R"([{"offers":)" + std::string(c.offers) + "}]");
    EXPECT_EQ(st.s.price_amount, c.amount) << c.offers;
    EXPECT_EQ(st.s.price_currency, c.currency) << c.offers;
  }
}

// Schema.org values are accepted as full URLs or as bare names, and the condition also in upper
// case. Condition has no seed, so an unknown one such as "DamagedCondition" stays nullopt.
TEST(ResolveLdJson, AvailabilityAndCondition) {
  struct Case {
    std::string_view offer;
    std::optional<StockStatus> stock;  // seeded: out of stock
    std::optional<ItemCondition> condition;
  } cases[] = {
      {R"({"price":"1","availability":"https://schema.org/InStock"})", StockStatus::IN_STOCK, std::nullopt},
      {R"({"price":"1","availability":"http://schema.org/SoldOut"})", StockStatus::OUT_OF_STOCK, std::nullopt},
      {R"({"price":"1","availability":"PreOrder"})", StockStatus::PREORDER, std::nullopt},
      {R"({"price":"1","availability":"LimitedAvailability"})", StockStatus::OUT_OF_STOCK, std::nullopt},
      {R"({"price":"1","availability":null,"itemCondition":null})", StockStatus::OUT_OF_STOCK, std::nullopt},
      {R"({"price":"1","itemCondition":"https://schema.org/NewCondition"})", StockStatus::OUT_OF_STOCK,
       ItemCondition::NEW},
      {R"({"price":"1","itemCondition":"Renewed"})", StockStatus::OUT_OF_STOCK, ItemCondition::NEW},
      {R"({"price":"1","itemCondition":"UsedCondition"})", StockStatus::OUT_OF_STOCK, ItemCondition::USED},
      {R"({"price":"1","itemCondition":"REFURBISHEDCONDITION"})", StockStatus::OUT_OF_STOCK,
       ItemCondition::REFURBISHED},
      {R"({"price":"1","itemCondition":"DamagedCondition"})", StockStatus::OUT_OF_STOCK, std::nullopt},
      {R"({"availability":"InStock"})", StockStatus::IN_STOCK, std::nullopt},  // no price needed
  };
  for (const auto& c : cases) {
    // Seeding out of stock makes the IN_STOCK and PREORDER rows show a real change, while the row
    // with a null availability shows that the seed survives.
    State st(std::nullopt, false);
    st.ld(R"([{"offers":)" + std::string(c.offer) + "}]");
    EXPECT_EQ(st.s.stock_status, c.stock) << c.offer;
    EXPECT_EQ(st.s.condition, c.condition) << c.offer;
  }
}

// A wrong kind is an error only where the walk reaches it. In the first row the variant with "S"
// has no offers, so the walk continues and meets the string "V2". A list inside the offers list is
// not unwrapped a second time.
TEST(ResolveLdJson, ValuesOfTheWrongKindAreTypeErrors) {
  struct Case {
    std::string_view products;
    std::string_view expected;
  } cases[] = {
      {R"([{"hasVariant":[{"sku":"S"},"V2"]}])", "dict"},
      {R"([{"offers":[5]}])", "dict or None"},
      {R"([{"offers":[[{"price":"1"}]]}])", "dict or None"},
      {R"([{"offers":{"price":"1","priceCurrency":5}}])", "str or None"},
  };
  for (const auto& c : cases) {
    try {
      State().ld(c.products);
      // Reached only if no exception was thrown. ADD_FAILURE records the failure without throwing,
      // so the loop goes on to the next row; an exception of another type is not caught here and
      // fails the test.
      ADD_FAILURE() << "no error: " << c.products;
    } catch (const TypeError& e) {
      EXPECT_EQ(e.expected(), c.expected) << c.products;
      EXPECT_EQ(std::string(e.what()), "expected " + std::string(c.expected)) << c.products;
    }
  }
  // Variants after the one with offers are never reached.
  EXPECT_NO_THROW(State().ld(R"([{"hasVariant":[{"offers":{"price":"1"}},"V2"]}])"));
}

// The first set value is chosen before its type is checked: a "name" of 5 hides the title "T", and
// the search title stays. Cents count only as positive numbers, so 0, -5, NaN and the string
// "1999" fall through to the "price" text, while true counts as 1 cent and gives 0.01. Unlike a
// JSON-LD offer, page data does not replace a seeded price. The large cents value lies above 2^53,
// where a double cannot hold odd integers: 12345678901234567 would become ...568 before the
// division.
TEST(ResolveNextData, ReadsThePageDataProduct) {
  struct Case {
    std::string_view product;
    bool seeded;
    std::string_view title;
    OptText brand, sku;
    std::optional<double> amount;
    OptText currency;
  } cases[] = {
      {R"({"name":"","title":"From title","brand":"Acme","sku":123,"retailPriceCents":1999})", false, "From title",
       "Acme", "123", 19.99, "USD"},
      {R"({"name":5,"title":"T"})", false, "Search title", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"({"name":" A &amp; B ","brandName":"","brand":" Brand ","sku":""})", false, "A & B", "Brand", std::nullopt,
       std::nullopt, std::nullopt},
      {R"({"brandName":"X","brand":"Y"})", false, "Search title", "X", std::nullopt, std::nullopt, std::nullopt},
      {R"({"brand":"  "})", false, "Search title", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"({"brand":{"name":"Acme"}})", false, "Search title", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"({"specialDisplayPriceCents":1500,"retailPriceCents":1999})", false, "Search title", std::nullopt,
       std::nullopt, 15.0, "USD"},
      {R"({"retailPriceCents":0,"price":"€7,50"})", false, "Search title", std::nullopt, std::nullopt, 7.5, "EUR"},
      {R"({"retailPriceCents":"1999","price":"£3"})", false, "Search title", std::nullopt, std::nullopt, 3.0, "GBP"},
      {R"({"retailPriceCents":"1999"})", false, "Search title", std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {R"({"retailPriceCents":-5,"price":12})", false, "Search title", std::nullopt, std::nullopt, 12.0, "USD"},
      {R"({"retailPriceCents":true})", false, "Search title", std::nullopt, std::nullopt, 0.01, "USD"},
      {R"({"lowestPriceCents":1999.5})", false, "Search title", std::nullopt, std::nullopt, 20.0, "USD"},
      // Exact division, as the host's: a double quotient would end in .69.
      {R"({"retailPriceCents":12345678901234567})", false, "Search title", std::nullopt, std::nullopt,
       123456789012345.67, "USD"},
      {R"({"retailPriceCents":1999})", true, "Search title", std::nullopt, std::nullopt, 10.0, "USD"},
      // Numbers beyond what Boost.JSON holds, read as the host reads them.
      {R"({"sku":123456789012345678901234567890,"retailPriceCents":123456789012345678901234567890})", false,
       "Search title", std::nullopt, "123456789012345678901234567890", 1.2345678901234568e27, "USD"},
      {R"({"retailPriceCents":NaN,"price":"£3"})", false, "Search title", std::nullopt, std::nullopt, 3.0, "GBP"},
      {R"({"retailPriceCents":Infinity})", false, "Search title", std::nullopt, std::nullopt,
       std::numeric_limits<double>::infinity(), "USD"},
      {R"({"name":"Caf\u00e9 \udc00","sku":-Infinity})", false, "Caf\u00e9 \uFFFD", std::nullopt, "-inf",
       std::nullopt, std::nullopt},
  };
  // Cents whose quotient overflows a float are ignored, as an unreadable
  // markup number is: no amount, and the "price" text is not tried either.
  const std::string overflowing = R"({"price":"£3","retailPriceCents":1)" + std::string(320, '0') + "}";
  for (const auto& c : cases) {
    // The stock seed is out of stock in each row, so the IN_STOCK expected below can only come
    // from the page data.
    State st(c.seeded ? std::optional(serp_price()) : std::nullopt, false);
    st.next(c.product);
    EXPECT_EQ(st.s.title, c.title) << c.product;
    EXPECT_EQ(st.s.brand, c.brand) << c.product;
    EXPECT_EQ(st.s.sku, c.sku) << c.product;
    EXPECT_EQ(st.s.price_amount, c.amount) << c.product;
    EXPECT_EQ(st.s.price_currency, c.currency) << c.product;
    // Page data always means in stock and new, whatever the match said.
    EXPECT_EQ(st.s.stock_status, StockStatus::IN_STOCK) << c.product;
    EXPECT_EQ(st.s.condition, ItemCondition::NEW) << c.product;
    // The image stays empty, as no row supplies one and the match does not seed it.
    EXPECT_EQ(st.s.primary_image_url, std::nullopt) << c.product;
  }
  // A 1 with 320 zeros divided by 100 is 1e318, above the double limit of about 1.8e308. The "£3"
  // in the same object would give 3.0 GBP if the text were tried after all.
  State over(std::nullopt, false);
  over.next(overflowing);
  EXPECT_EQ(over.s.price_amount, std::nullopt);
  EXPECT_EQ(over.s.price_currency, std::nullopt);
}

}  // namespace
