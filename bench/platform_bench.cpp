// The platform primitives that page parsing leans on, over the saved pages:
// UTF-8 checking, the module-level patterns, the case-folding substring test
// and the JSON reader on the pages' JSON-LD scripts.
// Usage: platform_bench [--benchmark_...] [PAGES_DIR]  (default: the shared corpus)
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "corpus_pages.hpp"
#include "quorvant/commerce/vocabulary/detail/page_regexes.hpp"
#include "quorvant/commerce/vocabulary/vocabulary.hpp"
#include "quorvant/platform/json.hpp"
#include "quorvant/platform/regex.hpp"
#include "quorvant/platform/text.hpp"

namespace {

namespace text = quorvant::platform::text;
namespace vocab = quorvant::commerce::detail;

// main fills this before running the benchmarks; BM_JsonScripts keeps text taken from it on its
// first call and would not notice a later change.
std::vector<std::string>& pages() {
  static std::vector<std::string> all;
  return all;
}

std::size_t total_bytes() {
  std::size_t n = 0;
  for (const auto& p : pages()) n += p.size();
  return n;
}

// Runs f over the whole set once per iteration. f must return a number that can be added to sink;
// handing the sum to DoNotOptimize keeps the compiler from dropping the calls, and the sum itself
// means nothing.
template <typename F>
void over_pages(benchmark::State& state, F&& f) {
  std::size_t sink = 0;
  for (auto _ : state) {
    for (const auto& p : pages()) sink += f(p);
    benchmark::DoNotOptimize(sink);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pages().size()));
}

// The pages were repaired on loading, so the check finds no bad byte to stop at and has to go
// through each page in full.
void BM_ValidateUtf8(benchmark::State& state) {
  over_pages(state, [](const std::string& p) { return static_cast<std::size_t>(text::is_valid_utf8(p)); });
}

void BM_LdJsonScripts(benchmark::State& state) {
  over_pages(state, [](const std::string& p) {
    std::size_t n = 0;
    // Adds the end offset of the captured script, which forces the match to be used; it is not a
    // script length.
    vocab::LD_JSON_SCRIPT_PATTERN.for_each(p, [&](const quorvant::platform::RegexMatch& m) { n += m.end(1); });
    return n;
  });
}

// The scripts are collected in a static on the first call, outside the timed loop, since the
// library may call this function several times while it settles on an iteration count. Rates are
// per script and per byte of script text, not per page as in over_pages.
void BM_JsonScripts(benchmark::State& state) {
  static const std::vector<std::string> scripts = [] {
    std::vector<std::string> out;
    for (const auto& p : pages()) {
      vocab::LD_JSON_SCRIPT_PATTERN.for_each(
          p, [&](const quorvant::platform::RegexMatch& m) { out.emplace_back(m.group_or_empty(1)); });
    }
    return out;
  }();
  std::size_t bytes = 0, sink = 0;
  for (const auto& s : scripts) bytes += s.size();
  for (auto _ : state) {
    // A script that fails to parse adds 0 and the loop goes on, so malformed JSON-LD is timed
    // along with the rest.
    for (const auto& s : scripts) sink += quorvant::platform::json::parse(s).has_value() ? 1 : 0;
    benchmark::DoNotOptimize(sink);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * scripts.size()));
}

void BM_MetaTags(benchmark::State& state) {
  over_pages(state, [](const std::string& p) {
    std::size_t n = 0;
    vocab::META_TAG_PATTERN.for_each(p, [&](const quorvant::platform::RegexMatch& m) {
      auto attrs = m.group_or_empty(1);
      // Both patterns search only the attributes captured from the tag. A tag that matches both
      // adds 2, one with just a content match adds 1.
      n += vocab::META_PROP_PATTERN.search(attrs).has_value() + vocab::META_CONTENT_PATTERN.search(attrs).has_value();
    });
    return n;
  });
}

void BM_LowerContains(benchmark::State& state) {
  over_pages(state, [](const std::string& p) {
    return static_cast<std::size_t>(text::lower_contains(p, "schema.org/outofstock"));
  });
}

BENCHMARK(BM_ValidateUtf8);
BENCHMARK(BM_LdJsonScripts);
BENCHMARK(BM_JsonScripts);
BENCHMARK(BM_MetaTags);
BENCHMARK(BM_LowerContains);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // "/pages" is joined to the built-in folder only; a folder given as an argument must itself hold
  // the pages.
  std::filesystem::path dir = argc > 1 ? argv[1] : QUORVANT_CORPUS_DIR "/pages";
  // Patterns take valid UTF-8: repaired once, as the parser does.
  pages() = read_repaired_pages(dir);
  if (pages().empty()) {
    std::cerr << "platform_bench: no pages in " << dir << '\n';
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
