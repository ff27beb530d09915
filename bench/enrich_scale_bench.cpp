// Enrichment at scale: `quorvant-commerce enrich --pages` over 100,000
// matches, each with a link of its own, replayed from a folder archive of
// copies of real pages (the shared corpus; or the bundled ~1 KB example
// pages) in a temporary folder. In the same run: parse_metadata alone on the
// same 100,000 (page, match) pairs, the tool with --jobs 1 and with
// min(cores, 8) jobs (wall time and peak memory of the tool's process).
// Corpus: QUORVANT_CORPUS_DIR in the environment, else the shared corpus.
// QUORVANT_BEFORE_TOOL (the path of another build of the tool, say of an
// earlier commit) adds its --jobs 1 and N figures to the same run.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "child_run.hpp"
#include "support/http_server.hpp"
#include "quorvant/commerce/commerce.hpp"
#include "quorvant/platform/json.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using quorvant::commerce::DestinationMetadataParser;
using quorvant::commerce::URLUnwrapper;

constexpr std::size_t MATCHES = 100'000;
constexpr std::size_t COPIES_PER_PAGE = 8;  // files per source page in the archive

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Source {
  std::string link;
  std::string text;
};

// The pages of a folder archive (link -> file), in index order.
std::vector<Source> read_archive(const fs::path& dir) {
  std::vector<Source> out;
  const auto index = quorvant::platform::json::parse(slurp(dir / "index.json"));
  if (!index || !index->is_object()) return out;
  for (const auto& e : index->get_object()) {
    if (e.value().is_string()) out.push_back({std::string(e.key()), slurp(dir / std::string(e.value().get_string()))});
  }
  return out;
}

// The workload on disk: DIR/pages/*.html (copies), DIR/index.json (100,000
// distinct links, several per file) and DIR/matches.json; and in memory the
// (page, link) pair of each match for the in-process figure.
struct Workload {
  fs::path dir;
  std::vector<Source> sources;
  std::vector<std::size_t> source_of;  // per match
  std::vector<std::string> links;      // per match, as the tool unwraps it
  double page_bytes = 0;
  Workload(const Workload&) = delete;
  Workload& operator=(const Workload&) = delete;
  explicit Workload(const fs::path& source_dir) {
    sources = read_archive(source_dir);
    if (sources.empty()) return;
    dir = fs::temp_directory_path() / ("quorvant-enrich-scale-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "pages");
    const std::size_t files = sources.size() * COPIES_PER_PAGE;
    for (std::size_t f = 0; f < files; ++f) {
      std::ofstream(dir / "pages" / ("copy-" + std::to_string(f) + ".html"), std::ios::binary)
          << sources[f % sources.size()].text;
    }
    json::object index;
    json::array matches;
    for (std::size_t i = 0; i < MATCHES; ++i) {
      const std::size_t file = i % files;
      const Source& s = sources[file % sources.size()];
      const std::string link = s.link + (s.link.find('?') == std::string::npos ? "?" : "&") + "copy=" + std::to_string(i);
      links.push_back(URLUnwrapper::unwrap(link));
      source_of.push_back(file % sources.size());
      index[links.back()] = "pages/copy-" + std::to_string(file) + ".html";
      matches.push_back(json::object{{"title", "Item " + std::to_string(i)}, {"link", link}});
      page_bytes += static_cast<double>(s.text.size());
    }
    std::ofstream(dir / "index.json") << json::serialize(index);
    std::ofstream(dir / "matches.json") << json::serialize(matches);
  }
  ~Workload() {
    if (!dir.empty()) fs::remove_all(dir);
  }
};

// What the tool does per match besides fetching: parse_metadata of the page
// with the match's data (its title, the domain as merchant, its rank).
double parse_alone_seconds(const Workload& w) {
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < MATCHES; ++i) {
    const std::string domain = URLUnwrapper::extract_domain(w.links[i]);
    auto meta = DestinationMetadataParser::parse_metadata(
        quorvant::commerce::PageText{w.sources[w.source_of[i]].text},
        {.direct_url = w.links[i], .title = "Item", .merchant = domain, .price = std::nullopt, .in_stock = std::nullopt,
         .rank = static_cast<long long>(i) + 1});
    benchmark::DoNotOptimize(meta);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

quorvant::bench::ChildRun enrich_with(const Workload& w, unsigned jobs, const char* tool = QUORVANT_TOOL) {
  return quorvant::bench::run_child({tool, "enrich", (w.dir / "matches.json").string(), "--pages",
                                     w.dir.string(), "--jobs", std::to_string(jobs), "--json", "/dev/null"});
}

// Argument 0: real pages (the corpus); 1: the ~1 KB example pages.
void BM_EnrichPages100k(benchmark::State& state) {
  const char* env = std::getenv("QUORVANT_CORPUS_DIR");
  const fs::path source = state.range(0) == 0 ? fs::path(env != nullptr ? env : QUORVANT_CORPUS_DIR)
                                              : fs::path(QUORVANT_EXAMPLES_DIR) / "pages";
  const Workload w(source);
  if (w.sources.empty()) {
    state.SkipWithError("no pages (set QUORVANT_CORPUS_DIR)");
    return;
  }
  const unsigned many = std::min(8U, std::max(1U, std::thread::hardware_concurrency()));
  for (auto _ : state) {
    // The parse alone runs before and after the tool and the faster pass
    // counts: the first pass follows the writing of the workload and swings
    // with the kernel's write-back, which would flatter the ratios.
    const double alone_first = parse_alone_seconds(w);
    const auto one = enrich_with(w, 1);
    const auto several = enrich_with(w, many);
    if (!one.ok || !several.ok) {
      state.SkipWithError("the tool failed");
      return;
    }
    const double alone = std::min(alone_first, parse_alone_seconds(w));
    state.SetIterationTime(one.wall_s);
    state.counters["parse_alone_s"] = alone;
    state.counters["jobs1_s"] = one.wall_s;
    state.counters["jobs1_vs_parse_alone"] = one.wall_s / alone;
    state.counters["jobsN"] = many;
    state.counters["jobsN_s"] = several.wall_s;
    state.counters["jobsN_speedup"] = one.wall_s / several.wall_s;
    state.counters["speedup_target"] = 0.6 * many;
    state.counters["jobs1_peak_rss_MiB"] = one.peak_rss_mib;
    state.counters["jobsN_peak_rss_MiB"] = several.peak_rss_mib;
    if (const char* before = std::getenv("QUORVANT_BEFORE_TOOL"); before != nullptr && *before != '\0') {
      const auto before_one = enrich_with(w, 1, before);
      const auto before_several = enrich_with(w, many, before);
      if (!before_one.ok || !before_several.ok) {
        state.SkipWithError("the earlier tool failed");
        return;
      }
      state.counters["before_jobs1_vs_parse_alone"] = before_one.wall_s / alone;
      state.counters["before_jobsN_speedup"] = before_one.wall_s / before_several.wall_s;
    }
  }
  state.counters["page_GB"] = w.page_bytes / 1e9;
  state.counters["cores"] = quorvant::bench::cores();
  state.counters["load_average"] = quorvant::bench::load_average();
  state.SetItemsProcessed(static_cast<std::int64_t>(MATCHES) * state.iterations());
}

BENCHMARK(BM_EnrichPages100k)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// A live batch: 300 links, each serving an 8 MiB page (a corpus page repeated),
// from a loopback server in this process; the tool's peak memory against
// (max_workers + 2 x jobs) x 8 MiB x 2 + 64 MiB, with the tool's defaults.
void BM_EnrichLive8MiBPages(benchmark::State& state) {
  constexpr std::size_t PAGE_BYTES = std::size_t{8} * 1024 * 1024;
  const auto LINKS = static_cast<int>(state.range(0));
  const char* env = std::getenv("QUORVANT_CORPUS_DIR");
  const auto sources = read_archive(env != nullptr ? env : QUORVANT_CORPUS_DIR);
  if (sources.empty()) {
    state.SkipWithError("no corpus (set QUORVANT_CORPUS_DIR)");
    return;
  }
  std::string big;
  while (big.size() + sources[1].text.size() <= PAGE_BYTES) big += sources[1].text;
  big.resize(PAGE_BYTES, ' ');
  quorvant::testing::HttpServer server([&big](const std::string&) {
    return quorvant::testing::Reply{200, big, {{"Content-Type", "text/html; charset=utf-8"}}, {}};
  });
  const fs::path dir = fs::temp_directory_path() / ("quorvant-enrich-live-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  json::array matches;
  for (int i = 0; i < LINKS; ++i) matches.push_back(json::object{{"title", "Item"}, {"link", server.url("/p/" + std::to_string(i))}});
  std::ofstream(dir / "matches.json") << json::serialize(matches);
  const unsigned jobs = std::max(1U, std::thread::hardware_concurrency());
  const auto workers = static_cast<double>(
      quorvant::commerce::ScraplingDestinationFetcher::default_concurrency(std::thread::hardware_concurrency()));
  for (auto _ : state) {
    const auto run = quorvant::bench::run_child({QUORVANT_TOOL, "enrich", (dir / "matches.json").string(),
                                                 "--allow-private-network", "--json", "/dev/null"});
    if (!run.ok) {
      state.SkipWithError("the tool failed");
      break;
    }
    state.SetIterationTime(run.wall_s);
    state.counters["peak_rss_MiB"] = run.peak_rss_mib;
  }
  fs::remove_all(dir);
  state.counters["bound_MiB"] = (workers + 2.0 * jobs) * 8 * 2 + 64;
  state.counters["requests"] = server.total_hits();
  state.counters["cores"] = quorvant::bench::cores();
  state.counters["load_average"] = quorvant::bench::load_average();
}

BENCHMARK(BM_EnrichLive8MiBPages)->Arg(150)->Arg(300)->Arg(600)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
