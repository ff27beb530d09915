// Decoding the JSON lines that carry a whole page (`page --jsonl`,
// `embedded --jsonl`): the tool's reader, against Boost.JSON's own parser and
// a memchr pass over the same lines, in bytes of line text per second.
// Usage: jsonl_bench [--benchmark_...] [PAGES_DIR]  (default: the shared corpus)
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "corpus_pages.hpp"
#include "quorvant/platform/json.hpp"

namespace {

std::vector<std::string>& lines() {
  static std::vector<std::string> all;
  return all;
}

template <typename F>
void over_lines(benchmark::State& state, F&& f) {
  std::size_t sink = 0;
  std::size_t bytes = 0;
  for (const auto& l : lines()) bytes += l.size();
  for (auto _ : state) {
    for (const auto& l : lines()) sink += f(l);
    benchmark::DoNotOptimize(sink);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_ReadPageLine(benchmark::State& state) {
  over_lines(state, [](const std::string& l) { return quorvant::platform::json::parse(l)->as_object().size(); });
}

void BM_BoostParsePageLine(benchmark::State& state) {
  over_lines(state, [](const std::string& l) { return boost::json::parse(l).as_object().size(); });
}

void BM_MemchrPageLine(benchmark::State& state) {
  over_lines(state, [](const std::string& l) { return std::memchr(l.data(), '\0', l.size()) == nullptr ? 1U : 0U; });
}

}  // namespace

BENCHMARK(BM_ReadPageLine);
BENCHMARK(BM_BoostParsePageLine);
BENCHMARK(BM_MemchrPageLine);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::filesystem::path dir = argc > 1 ? argv[1] : QUORVANT_CORPUS_DIR "/pages";
  // The line a caller writes: the page and its link.
  for (const auto& page : read_repaired_pages(dir)) {
    lines().push_back(boost::json::serialize(boost::json::object{
        {"direct_url", "https://shop.example/p/" + std::to_string(lines().size())}, {"html", page}}));
  }
  if (lines().empty()) {
    std::cerr << "jsonl_bench: no pages in " << dir << '\n';
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
