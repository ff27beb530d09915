// Link unwrapping on realistic redirect and tracking links, with a fixed
// iteration count so that instruction counts compare from run to run.
// The heap is counted as in metadata_bench, so that allocation costs match.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "quorvant/commerce/normalise/url_unwrapper.hpp"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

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

void run(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& l : links()) {
      auto u = quorvant::commerce::URLUnwrapper::unwrap(l);
      benchmark::DoNotOptimize(u);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * links().size()));
}

void BM_UnwrapLinks(benchmark::State& state) { run(state); }
BENCHMARK(BM_UnwrapLinks);

// 20,000 rounds of the eight links: for callgrind and perf stat.
void BM_UnwrapLinksFixed(benchmark::State& state) { run(state); }
BENCHMARK(BM_UnwrapLinksFixed)->Iterations(20000);

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n + sizeof(std::max_align_t));
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  std::size_t live = g_live.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(p) + sizeof(std::max_align_t);
}
void operator delete(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - sizeof(std::max_align_t);
  g_live.fetch_sub(*reinterpret_cast<std::size_t*>(base));
  std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

BENCHMARK_MAIN();
