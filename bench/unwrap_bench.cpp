// Link unwrapping on realistic redirect and tracking links. The fixed-count
// variant gives the same work from run to run, for instruction counts.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quorvant/commerce/normalise/url_unwrapper.hpp"

namespace {

// The two Google links carry their target in different parameters, q and url, and encode it to
// different degrees. The others mix tracking parameters with ones such as piid, add fragments, or,
// in the last, have no query at all.
const std::vector<std::string>& links() {
  static const std::vector<std::string> all = {
      "https://www.google.com/url?q=https://www.acme-tools.com/products/cordless-drill%3Futm_source%3Dlens%26color%3Dred&sa=U&ved=2ahUKEwi&usg=AOvVaw1",
      "https://www.google.com/url?sa=t&url=https%3A%2F%2Fshop.example.co.uk%2Fitem%2F42%3Fref%3Dhome&source=lens&usg=AOv",
      "https://www.etsy.com/listing/1234567/handmade-ceramic-mug?ga_order=most_relevant&ga_search_type=all&gclid=abc&utm_medium=cpc#reviews",
      "https://www.example.com/p/blue-lamp?utm_campaign=spring&ref=home#:~:text=lamp",
      "https://www.amazon.com/dp/B07G2L3JMM/ref=sr_1_3?crid=2X&keywords=lamp&qid=1700000000&sprefix=lamp&sr=8-3",
      "https://www.wayfair.com/furniture/pdp/penhook-armchair-w005759888.html?piid=123%2C456&fbclid=IwAR",
      "https://shop.example.de/produkte/k%C3%BCchenlampe?farbe=wei%C3%9F&msclkid=xyz",
      "https://www.instagram.com/p/Cx1234/",
  };
  return all;
}

void BM_Unwrap(benchmark::State& state) {
  std::int64_t bytes = 0;
  // Summed once before the timed loop and multiplied by the iterations afterwards, so counting
  // costs nothing in the measurement.
  for (const auto& l : links()) bytes += static_cast<std::int64_t>(l.size());
  for (auto _ : state) {
    for (const auto& l : links()) {
      auto u = quorvant::commerce::URLUnwrapper::unwrap(l);
      benchmark::DoNotOptimize(u);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(links().size()));
  state.SetBytesProcessed(state.iterations() * bytes);
}
// Here the library picks the iteration count; the registration below fixes it, for 160,000 unwrap
// calls in each run.
BENCHMARK(BM_Unwrap);

// 20,000 rounds of the eight links: for callgrind.
BENCHMARK(BM_Unwrap)->Name("BM_UnwrapFixed")->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
