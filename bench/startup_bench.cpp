// Start-up of a subcommand that does not fetch (`quorvant-commerce price 1`)
// against a program that does nothing but links the same libraries less
// libcurl (minimal_main), run alternately in the same minutes.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "child_run.hpp"

namespace {

void BM_StartUp(benchmark::State& state) {
  const std::vector<std::string> tool = {QUORVANT_TOOL, "price", "1"};
  const std::vector<std::string> minimal = {QUORVANT_MINIMAL};
  double tool_s = 0, minimal_s = 0;
  for (auto _ : state) {
    const auto t = quorvant::bench::run_child(tool);
    const auto m = quorvant::bench::run_child(minimal);
    if (!t.ok || !m.ok) {
      state.SkipWithError("a program failed");
      return;
    }
    tool_s += t.wall_s;
    minimal_s += m.wall_s;
    state.SetIterationTime(t.wall_s);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["tool_ms"] = tool_s / runs * 1e3;
  state.counters["minimal_ms"] = minimal_s / runs * 1e3;
  state.counters["tool_vs_minimal"] = tool_s / minimal_s;
  state.counters["cores"] = quorvant::bench::cores();
  state.counters["load_average"] = quorvant::bench::load_average();
}

BENCHMARK(BM_StartUp)->Iterations(300)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
