// Peak heap of parse_metadata on a 50 MiB page, counted by the global
// operator new/delete of this binary, as a multiple of the page's size
// (target: below 10x; goal 3x). Three pages: a product page with JSON-LD, one
// with no structured data (every markup fall-back scans the page), and one
// holding a byte of invalid UTF-8 (the page is repaired into a copy).
// Usage: hostile_bench [--benchmark_...]
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include "quorvant/commerce/metadata/destination_metadata_parser.hpp"

namespace {

// Usable bytes of the live blocks obtained through the replaced operators below, and the highest
// such total since g_peak was last set. Direct malloc calls inside C libraries are not counted.
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void note_alloc(void* p) noexcept {
  if (p == nullptr) return;
  // fetch_add returns the total before the addition, so the block's size is added again. The
  // usable size is counted instead of the requested one because note_free can read the same figure
  // back from the pointer alone.
  const std::size_t now = g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends as soon as another thread has recorded a
  // total at least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
void note_free(void* p) noexcept {
  if (p != nullptr) g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
}

void* counted_alloc(std::size_t n, std::size_t align) {
  // malloc(0) may return null, which would be taken for exhaustion below, so an empty request
  // becomes one byte. Larger alignments round the size up to a multiple: 100 bytes at alignment 64
  // become 128.
  void* p = align <= alignof(std::max_align_t) ? std::malloc(n == 0 ? 1 : n)
                                               : std::aligned_alloc(align, (n + align - 1) / align * align);
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void counted_free(void* p) noexcept {
  // Must come before free, since the block's size is read from the block itself.
  note_free(p);
  std::free(p);
}

constexpr std::size_t PAGE_BYTES = std::size_t{50} << 20;

std::string make_page(int kind) {
  std::string head = "<html><head><title>Acme Lamp</title><meta property=\"og:type\" content=\"product\">";
  if (kind == 0) {
    head += "<script type=\"application/ld+json\">{\"@type\":\"Product\",\"name\":\"Acme Lamp\",\"brand\":\"Acme\","
            "\"offers\":{\"price\":\"19.99\",\"priceCurrency\":\"EUR\"}}</script>";
  }
  // The byte 0xFF cannot occur in valid UTF-8.
  if (kind == 2) head += "<!-- \xff -->";
  head += "</head><body>";
  const std::string row =
      "<div class=\"product-card\"><span class=\"label\">Lorem ipsum 12,99 \xe2\x82\xac</span>"
      "<a href=\"/p/1\" data-id=\"1\">details</a></div>\n";
  std::string html;
  // One reservation covers the whole page: the loop stops below PAGE_BYTES and the closing tags
  // are shorter than the spare row.
  html.reserve(PAGE_BYTES + row.size());
  html += head;
  while (html.size() + row.size() < PAGE_BYTES) html += row;
  html += "</body></html>";
  return html;
}

void BM_ParseMetadataPeakHeap(benchmark::State& state) {
  const std::string html = make_page(static_cast<int>(state.range(0)));
  std::size_t worst = 0;
  for (auto _ : state) {
    // The page is already live here, so the base includes it and the reported peak is only what
    // parsing adds. Resetting g_peak to the base makes each iteration measure its own high-water
    // mark.
    const std::size_t base = g_live.load();
    g_peak.store(base);
    auto m = quorvant::commerce::DestinationMetadataParser::parse_metadata(html, "https://shop.example.com/p/1",
                                                                           "Lamp", "Shop");
    benchmark::DoNotOptimize(m);
    worst = std::max(worst, g_peak.load() - base);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["page_MiB"] = static_cast<double>(html.size()) / (1 << 20);
  state.counters["peak_heap_MiB"] = static_cast<double>(worst) / (1 << 20);
  // A peak of 100 MiB above the base on a 50 MiB page gives about 2.
  state.counters["peak_x_page"] = static_cast<double>(worst) / static_cast<double>(html.size());
  // Unlike g_peak this maximum is never reset: it covers the whole process so far, including
  // earlier page kinds.
  state.counters["maxrss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_ParseMetadataPeakHeap)->ArgName("page")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// Alignment 0 selects the malloc branch.
void* operator new(std::size_t n) { return counted_alloc(n, 0); }
void* operator new[](std::size_t n) { return counted_alloc(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_alloc(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_alloc(n, static_cast<std::size_t>(a)); }
// The nothrow form must report failure as null, so the bad_alloc from counted_alloc is caught
// here.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
// Blocks from malloc and aligned_alloc are both released by free, so all delete forms share one
// path and can ignore the size and alignment passed.
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

BENCHMARK_MAIN();
