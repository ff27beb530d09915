// Export of a 10,000-match result: the JSON rendering in memory, the JSON and
// CSV exports through the output writer (to a character device, written in
// place, and to a new file replaced by a synced rename), against one memcpy
// of the same number of bytes in the same run.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "commerce_fixture.hpp"
#include "quorvant/commerce/export/commerce_export.hpp"

namespace {

namespace fs = std::filesystem;

const quorvant::models::CommerceIntelligence& result() {
  static const auto r = [] {
    auto sample = quorvant::testing::sample_result();
    quorvant::models::CommerceIntelligence big;
    big.summary = sample.summary;
    for (int i = 0; i < 10000; ++i) big.items.push_back(sample.items[static_cast<std::size_t>(i) % sample.items.size()]);
    return big;
  }();
  return r;
}

std::size_t json_bytes() {
  static const std::size_t n = result().model_dump_json(2, true).size();
  return n;
}

void BM_MemcpyBaseline(benchmark::State& state) {
  const std::string from(json_bytes(), 'x');
  std::string to(from.size(), '\0');
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * from.size()));
}
BENCHMARK(BM_MemcpyBaseline);

void BM_ModelDumpJson(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(result().model_dump_json(2, true));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json_bytes()));
}
BENCHMARK(BM_ModelDumpJson);

void BM_ExportJsonToDevNull(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quorvant::commerce::export_commerce_to_json(result(), "/dev/null"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json_bytes()));
}
BENCHMARK(BM_ExportJsonToDevNull);

void BM_ExportCsvToDevNull(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quorvant::commerce::export_commerce_to_csv(result(), "/dev/null"));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * result().items.size()));
}
BENCHMARK(BM_ExportCsvToDevNull);

// A file on the temporary folder's file system, replaced each time.
void BM_ExportJsonToFile(benchmark::State& state) {
  const fs::path out = fs::temp_directory_path() / "quorvant-export-bench" / "out.json";
  for (auto _ : state) benchmark::DoNotOptimize(quorvant::commerce::export_commerce_to_json(result(), out));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json_bytes()));
  fs::remove_all(out.parent_path());
}
BENCHMARK(BM_ExportJsonToFile);

}  // namespace

BENCHMARK_MAIN();
