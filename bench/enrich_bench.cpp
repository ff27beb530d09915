// Enrichment of 1,000 matches replayed from a page archive: the example's
// matches and pages cycled, each copy under a link of its own so that every
// match is fetched (from the archive) and parsed. Reports items/s, bytes/s of
// page text parsed, wall time per batch and the process's peak memory.
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "quorvant/commerce/commerce.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using quorvant::models::VisualMatch;

constexpr int BATCH = 1000;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<std::string> opt_text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

struct Workload {
  std::vector<VisualMatch> matches;
  std::size_t page_bytes = 0;  // page text parsed per batch
  fs::path archive;
};

// Writes the archive of the cycled example to a temporary file.
Workload make_workload() {
  const fs::path examples = QUORVANT_EXAMPLES_DIR;
  const auto index = json::parse(slurp(examples / "pages" / "index.json")).as_object();
  const auto source = json::parse(slurp(examples / "matches.json")).at("visual_matches").as_array();
  Workload w;
  json::object archive;
  for (int i = 0; i < BATCH; ++i) {
    const auto& m = source[static_cast<std::size_t>(i) % source.size()].as_object();
    VisualMatch vm;
    vm.title = opt_text(m, "title").value_or("");
    vm.source = opt_text(m, "source");
    vm.currency = opt_text(m, "currency");
    vm.thumbnail = opt_text(m, "thumbnail");
    if (const auto* p = m.if_contains("price"); p != nullptr && p->is_object()) {
      vm.price = opt_text(p->get_object(), "value");
    } else {
      vm.price = opt_text(m, "price");
    }
    if (const auto* s = m.if_contains("in_stock"); s != nullptr && s->is_bool()) vm.in_stock = s->get_bool();
    const auto direct = quorvant::commerce::URLUnwrapper::unwrap(std::string(m.at("link").as_string()));
    vm.link = direct + (direct.find('?') == std::string::npos ? "?" : "&") + "copy=" + std::to_string(i);
    const auto* file = index.if_contains(direct);
    if (file != nullptr && file->is_string()) {
      auto text = slurp(examples / "pages" / std::string(file->get_string()));
      w.page_bytes += text.size();
      archive[vm.link] = std::move(text);
    } else {
      archive[vm.link] = nullptr;
    }
    w.matches.push_back(std::move(vm));
  }
  w.archive = fs::temp_directory_path() / ("quorvant-enrich-bench-" + std::to_string(::getpid()) + ".json");
  std::ofstream(w.archive, std::ios::binary) << json::serialize(archive);
  return w;
}

void BM_Enrich1000FromArchive(benchmark::State& state) {
  const auto w = make_workload();
  quorvant::commerce::set_async_fetcher(std::make_shared<quorvant::commerce::PageArchive>(w.archive));
  fs::remove(w.archive);
  for (auto _ : state) {
    auto result = quorvant::commerce::CommerceEnricher::process(w.matches);
    benchmark::DoNotOptimize(result);
    if (result.items.size() != w.matches.size()) state.SkipWithError("wrong number of records");
  }
  quorvant::commerce::set_async_fetcher(nullptr);
  state.SetItemsProcessed(state.iterations() * BATCH);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(w.page_bytes));
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}
BENCHMARK(BM_Enrich1000FromArchive)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
