// Page parsing over real saved pages, against a one-pass memchr baseline so
// that figures read as a ratio that holds from machine to machine.
// Usage: metadata_bench [--benchmark_...] [CORPUS_DIR]
// CORPUS_DIR holds index.json (link -> file); default: the shared corpus, else
// the bundled examples.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "quorvant/commerce/metadata/destination_metadata_parser.hpp"

namespace {

// Heap accounting for the peak-memory counter: live bytes and their peak.
std::atomic<std::size_t> g_live{0};
// Raised by operator new and never by operator delete; the peak-memory benchmark sets it back to
// the live count before each call it measures.
std::atomic<std::size_t> g_peak{0};

struct Page {
  std::string url;
  std::string html;
};

// Filled by load_corpus before the benchmarks run, and only read afterwards, so the loops need no
// locking.
std::vector<Page>& pages() {
  static std::vector<Page> all;
  return all;
}

// Binary mode keeps the bytes as they are on disk, so sizes match the file. A file that cannot be
// opened gives an empty string, not an error.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Adds to the shared page list and returns whether that list now holds anything. A missing index,
// or one with no usable entry, gives false, which lets main try another folder; an index that is
// not valid JSON throws instead.
bool load_corpus(const std::filesystem::path& dir) {
  auto index = dir / "index.json";
  if (!std::filesystem::exists(index)) return false;
  auto doc = boost::json::parse(read_file(index));
  for (const auto& [url, file] : doc.as_object()) {
    if (!file.is_string()) continue;
    pages().push_back({std::string(url), read_file(dir / std::string(file.get_string()))});
  }
  return !pages().empty();
}

std::size_t total_bytes() {
  std::size_t n = 0;
  for (const auto& p : pages()) n += p.html.size();
  return n;
}

void BM_MemchrBaseline(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& p : pages()) {
      // The scan reads a page to its end only where byte 0x01 does not occur; a hit ends it early.
      const void* hit = std::memchr(p.html.data(), '\x01', p.html.size());
      benchmark::DoNotOptimize(hit);
    }
  }
  // Both totals span the whole run: 10 iterations over 50 pages report 500 items, and ten times
  // the corpus size in bytes.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pages().size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_MemchrBaseline);

void BM_ParseMetadata(benchmark::State& state) {
  using quorvant::commerce::DestinationMetadataParser;
  for (auto _ : state) {
    for (const auto& p : pages()) {
      auto meta = DestinationMetadataParser::parse_metadata(std::string_view(p.html), p.url, "View product",
                                                            "", std::nullopt, std::nullopt, 1);
      // The result must look used, or the compiler could drop work. It is destroyed at the end of
      // each pass of the inner loop, so the timing includes freeing it.
      benchmark::DoNotOptimize(meta);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pages().size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_ParseMetadata);

// Calls the four finders one after another on the same page, without the rest of parse_metadata. A
// page's bytes count once per iteration although four calls receive them, so the throughput is
// that of the four together.
void BM_EmbeddedDiscovery(benchmark::State& state) {
  using quorvant::commerce::DestinationMetadataParser;
  for (auto _ : state) {
    for (const auto& p : pages()) {
      auto meta = DestinationMetadataParser::_extract_meta_tags(p.html);
      auto ld = DestinationMetadataParser::_find_ld_json_products(p.html);
      auto next = DestinationMetadataParser::_find_next_data_product(p.html);
      auto title = DestinationMetadataParser::_extract_html_title(p.html);
      benchmark::DoNotOptimize(meta);
      benchmark::DoNotOptimize(ld);
      benchmark::DoNotOptimize(next);
      benchmark::DoNotOptimize(title);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pages().size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_EmbeddedDiscovery);

// Peak heap bytes of one parse_metadata call on the largest page, as a
// multiple of the page's size.
void BM_ParseMetadataPeakMemory(benchmark::State& state) {
  using quorvant::commerce::DestinationMetadataParser;
  // front() needs at least one page; main returns before running the benchmarks if none was
  // loaded.
  const Page* largest = &pages().front();
  for (const auto& p : pages())
    if (p.html.size() > largest->html.size()) largest = &p;
  double ratio = 0;
  for (auto _ : state) {
    // The peak must be reset to the current live count first, or an earlier benchmark's higher
    // peak would be reported. With 5 MB live before the call, a peak of 8 MB and a page of 1 MB,
    // the ratio is 3.
    std::size_t base = g_live.load();
    g_peak.store(base);
    auto meta = DestinationMetadataParser::parse_metadata(std::string_view(largest->html), largest->url);
    benchmark::DoNotOptimize(meta);
    // The peak starts at base and can only rise from there, so the subtraction does not wrap. Each
    // iteration overwrites the ratio, so the last one is reported, not an average.
    ratio = static_cast<double>(g_peak.load() - base) / static_cast<double>(largest->html.size());
  }
  state.counters["page_bytes"] = static_cast<double>(largest->html.size());
  state.counters["peak_over_page"] = ratio;
}
BENCHMARK(BM_ParseMetadataPeakMemory)->Iterations(3);

}  // namespace

// Replaces the global allocator for the whole program, so the timed benchmarks pay for the
// accounting too. A header of sizeof(std::max_align_t) bytes in front of the block stores the
// requested size for operator delete; a header of that size keeps the returned pointer aligned as
// malloc's was. Only the requested bytes are counted, not the header.
void* operator new(std::size_t n) {
  void* p = std::malloc(n + sizeof(std::max_align_t));
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  // fetch_add returns the value before the addition, so n is added again: 1000 live bytes and a
  // request for 100 give 1100.
  std::size_t live = g_live.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  // A failed exchange reloads peak, so the loop ends once this thread has stored its value or
  // another has stored one at least as high.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(p) + sizeof(std::max_align_t);
}
// The block came from malloc in operator new above; g++ only sees the
// pointer that operator new handed out and reports a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept {
  // Deleting null is legal and must stop here, before the step back to a header that does not
  // exist.
  if (!p) return;
  char* base = static_cast<char*>(p) - sizeof(std::max_align_t);
  // The size has to be read from the header before free releases it.
  g_live.fetch_sub(*reinterpret_cast<std::size_t*>(base));
  std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the benchmark flags from argv, so what remains in argv[1] is
  // the folder.
  std::filesystem::path dir = argc > 1 ? argv[1] : QUORVANT_CORPUS_DIR;
  // The bundled examples are tried only when the first folder yields no page, and that holds for a
  // folder named on the command line as well.
  if (!load_corpus(dir) && !load_corpus(QUORVANT_EXAMPLES_PAGES)) {
    std::cerr << "metadata_bench: no pages found in " << dir << " nor " << QUORVANT_EXAMPLES_PAGES << '\n';
    return 1;
  }
  std::cerr << "metadata_bench: " << pages().size() << " pages, " << total_bytes() << " bytes\n";
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
