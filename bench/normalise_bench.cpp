// Price normalisation and merchant classification on realistic inputs:
// price labels in many national formats, and shop domains with the titles,
// brands and merchant names found on their pages.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "quorvant/commerce/normalise/merchant_classifier.hpp"
#include "quorvant/commerce/normalise/price_normalizer.hpp"

namespace {

using quorvant::commerce::MerchantClassifier;
using quorvant::commerce::PriceNormalizer;

// Thirty labels, so one iteration counts 30 items. The separators swap roles between entries
// ("1,299.00" and "1.299,00"), "1.234" has a lone one, and some labels hold no amount or no text
// at all, so the timing covers inputs without a price too. The views point at string literals,
// which live as long as the program.
const std::vector<std::string_view> PRICES{
    "$1,299.00",      "1.299,00 \u20ac", "\u00a312.50",        "\u00a51,500",      "CHF 12.50",
    "12,99 \u20ac",   "1 234,56 z\u0142", "US$ 49.99",         "CA$ 129.00",       "A$89.95",
    "\u20b9 1,49,999", "R$ 1.299,90",     "19.99",             "From 20 to 30 EUR", "$5",
    "1.234",          "Now $24.99 (was $39.99)", "kr 1 299",   "EUR 1.099,-",      "249,00 z\u0142",
    "SEK 1 495",      "\u20ac 9,95",     "CN\u00a5 399",       "3,990 JPY",        "Price on request",
    "N/A",            "",                "Sold out",           "MXN 1,899.00",     "\u00a3 1,050",
};

// The views own nothing, so whatever they point at must outlive the table; here these are
// literals. An empty optional marks a brand or merchant name that the page did not give, as
// distinct from an empty one.
struct Merchant {
  std::string_view domain, title;
  std::optional<std::string_view> brand, merchant;
};

const std::vector<Merchant> MERCHANTS{
    {"www.amazon.com", "Apple AirPods Pro (2nd Generation) Wireless Ear Buds", "Apple", "Amazon.com"},
    {"www.ebay.co.uk", "Nike Air Max 90 Trainers UK 9 White", "Nike", std::nullopt},
    {"stockx.com", "Jordan 4 Retro Military Black", "Jordan", "StockX"},
    {"www.nike.com", "Nike Air Force 1 '07 Men's Shoes", "Nike", "Nike"},
    {"shop.acme-tools.com", "Cordless Drill 18V with Two Batteries", std::nullopt, "Acme Tools"},
    {"www.potterybarn.com", "Aubrey Woven Basket, Large", "Pottery Barn", "Pottery Barn"},
    {"us.boden.com", "Cotton Linen Shirt - Navy", std::nullopt, std::nullopt},
    {"www.johnlewis.co.uk", "Le Creuset Signature Cast Iron Round Casserole, 24cm", "Le Creuset", "John Lewis"},
    {"de.zalando.de", "adidas Originals SAMBA OG - Sneaker low - white", "adidas Originals", "Zalando"},
    {"www.wayfair.com", "Kelly Clarkson Home Rosalind 3 Piece Sectional", "Kelly Clarkson Home", "Wayfair"},
    {"www.etsy.com", "Handmade Ceramic Mug, Speckled Glaze", std::nullopt, "ClayStudio"},
    {"www.rakuten.co.jp", "\u30a2\u30a6\u30c8\u30c9\u30a2 \u30b8\u30e3\u30b1\u30c3\u30c8", std::nullopt, std::nullopt},
    {"www.lifestyleasia.com", "The Best Watches of the Year", std::nullopt, "Lifestyle Asia"},
    {"m.target.com", "Stanley 40oz Quencher H2.0 FlowState Tumbler", "Stanley", "Target"},
    {"www.g-star.com", "Lenney Slim Jeans", "G-Star RAW", "G-Star"},
    {"shop.lululemon.com", "Align High-Rise Pant 28\"", "lululemon", "lululemon"},
};

void BM_PriceParse(benchmark::State& state) {
  std::int64_t bytes = 0;
  for (auto _ : state) {
    for (auto text : PRICES) {
      benchmark::DoNotOptimize(PriceNormalizer::parse(text));
      bytes += static_cast<std::int64_t>(text.size());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(PRICES.size()));
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_PriceParse);

void BM_PriceParseWithHint(benchmark::State& state) {
  std::int64_t bytes = 0;
  for (auto _ : state) {
    for (auto text : PRICES) {
      // The labels are the same as in BM_PriceParse, so the difference between the two results is
      // the effect of passing the hint, given here in lower case.
      benchmark::DoNotOptimize(PriceNormalizer::parse(text, "eur"));
      bytes += static_cast<std::int64_t>(text.size());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(PRICES.size()));
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_PriceParseWithHint);

void BM_Classify(benchmark::State& state) {
  std::int64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& m : MERCHANTS) {
      benchmark::DoNotOptimize(MerchantClassifier::classify(m.domain, m.title, m.brand, m.merchant));
      // A missing brand or merchant adds zero bytes. The StockX entry adds 10 for the domain, 29
      // for the title, 6 for the brand and 6 for the merchant, 51 in all.
      bytes += static_cast<std::int64_t>(m.domain.size() + m.title.size() + m.brand.value_or("").size() +
                                         m.merchant.value_or("").size());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(MERCHANTS.size()));
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Classify);

}  // namespace

// The generated main runs the benchmarks registered above; the inputs are compiled in, so there is
// no folder to load first.
BENCHMARK_MAIN();
