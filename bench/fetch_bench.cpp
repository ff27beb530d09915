// fetch_many of 1,000 distinct links against a loopback server that answers
// each after 20 ms, 32 at a time: wall time against the ideal
// ceil(1000 / 32) x 20 ms, CPU time per fetch and peak memory. The server
// runs in this process but stands in for remote sites: its thread is kept
// off the fetching thread's processor, since otherwise the scheduler wakes
// the two on one core and each waits for the other.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "quorvant/commerce/fetch/curl_fetcher.hpp"
#include "quorvant/commerce/fetch/destination_fetcher.hpp"
#include "quorvant/platform/json.hpp"
#include "child_run.hpp"
#include "support/http_server.hpp"
#include "support/run_awaitable.hpp"

namespace {

using namespace std::chrono_literals;
constexpr auto DEFAULT_DELAY = 20ms;

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Milliseconds that the threads of this process spent runnable but waiting
// for a processor (client and server pinned to one core wait for each other;
// other load on that core shows up here too).
double runqueue_wait_ms() {
  double total_ns = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream stat(task.path() / "schedstat");
    double run_ns = 0, wait_ns = 0;
    if (stat >> run_ns >> wait_ns) total_ns += wait_ns;
  }
  return total_ns * 1e-6;
}

// The same for the calling thread alone.
double thread_runqueue_wait_ms() {
  std::ifstream stat("/proc/thread-self/schedstat");
  double run_ns = 0, wait_ns = 0;
  return stat >> run_ns >> wait_ns ? wait_ns * 1e-6 : 0.0;
}

// Minor page faults of the calling thread so far (pages that the kernel
// maps on first touch, or on a populate request, count too).
long thread_minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// The server stands in for a remote peer: its thread keeps off the fetching
// thread's processor, so that the two do not queue for one core. Made before
// the server (which inherits "every processor but one"); client() then pins
// the calling thread to the one left; the destructor restores the mask.
class Pinning {
 public:
  Pinning() {
    sched_getaffinity(0, sizeof all_, &all_);
    for (int c = CPU_SETSIZE - 1; c >= 0 && cpu_ < 0; --c)
      if (CPU_ISSET(c, &all_) && CPU_COUNT(&all_) > 1) cpu_ = c;
    if (cpu_ >= 0) {
      cpu_set_t others = all_;
      CPU_CLR(cpu_, &others);
      pthread_setaffinity_np(pthread_self(), sizeof others, &others);
    }
  }
  Pinning(const Pinning&) = delete;
  Pinning& operator=(const Pinning&) = delete;
  ~Pinning() { pthread_setaffinity_np(pthread_self(), sizeof all_, &all_); }
  void client() const {
    if (cpu_ < 0) return;
    cpu_set_t mine{};
    CPU_SET(cpu_, &mine);
    pthread_setaffinity_np(pthread_self(), sizeof mine, &mine);
  }

 private:
  cpu_set_t all_{};
  int cpu_ = -1;
};

// Arguments: number of distinct links, concurrency.
void BM_FetchMany(benchmark::State& state) {
  const auto LINKS = static_cast<int>(state.range(0));
  const auto WORKERS = static_cast<int>(state.range(1));
  const auto SERVER_DELAY = state.range(2) < 0 ? std::chrono::milliseconds(DEFAULT_DELAY) : std::chrono::milliseconds(state.range(2));
  Pinning pin;
  quorvant::testing::HttpServer server([SERVER_DELAY](const std::string& target) {
    return quorvant::testing::Reply{200, "<html><title>" + target + "</title></html>", {}, SERVER_DELAY};
  });
  pin.client();
  quorvant::commerce::set_async_fetcher(std::make_shared<quorvant::commerce::CurlFetcher>(
      quorvant::commerce::CurlFetcherOptions{.allow_private_network = true}));
  std::vector<std::string> urls;
  for (int i = 0; i < LINKS; ++i) urls.push_back(server.url("/item/" + std::to_string(i)));

  double wall = 0, cpu = 0, client_cpu = 0, waited = 0, client_waited = 0;
  std::size_t pages = 0;
  for (auto _ : state) {
    const double cpu_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double client_cpu_start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const double waited_start = runqueue_wait_ms();
    const double client_waited_start = thread_runqueue_wait_ms();
    const auto start = std::chrono::steady_clock::now();
    auto map = quorvant::testing::run_awaitable(quorvant::commerce::ScraplingDestinationFetcher::fetch_many(urls, WORKERS));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    wall += took.count();
    client_cpu += cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - client_cpu_start;
    cpu += cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_start;
    waited += runqueue_wait_ms() - waited_start;
    client_waited += thread_runqueue_wait_ms() - client_waited_start;
    state.SetIterationTime(took.count());
    for (const auto& e : map.entries()) pages += e.second ? 1 : 0;
    benchmark::DoNotOptimize(map);
  }
  const double runs = static_cast<double>(state.iterations());
  const double ideal = static_cast<double>((LINKS + WORKERS - 1) / WORKERS) * std::chrono::duration<double>(SERVER_DELAY).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["ideal_ms"] = ideal * 1e3;
  state.counters["wall_ms"] = wall / runs * 1e3;
  state.counters["wall_vs_ideal"] = wall / runs / ideal;
  // The server runs in the same process: the first includes its CPU time, the
  // second is the fetching thread alone (the fetch runs on it entirely).
  state.counters["cpu_us_per_fetch"] = cpu / runs / LINKS * 1e6;
  state.counters["client_cpu_us_per_fetch"] = client_cpu / runs / LINKS * 1e6;
  state.counters["runqueue_wait_ms"] = waited / runs;
  state.counters["client_runqueue_wait_ms"] = client_waited / runs;
  state.counters["pages_per_run"] = static_cast<double>(pages) / runs;
  state.counters["connections"] = server.connections();
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.SetItemsProcessed(state.iterations() * LINKS);
  quorvant::commerce::set_async_fetcher(nullptr);
}

// The corpus pages (QUORVANT_CORPUS_DIR in the environment, else the shared
// corpus beside the project), in index order.
std::vector<std::shared_ptr<const std::string>> corpus_pages() {
  const char* env = std::getenv("QUORVANT_CORPUS_DIR");
  const std::filesystem::path dir = env != nullptr ? env : QUORVANT_CORPUS_DIR;
  std::vector<std::shared_ptr<const std::string>> pages;
  std::ifstream index_file(dir / "index.json");
  const auto index = quorvant::platform::json::parse(
      std::string(std::istreambuf_iterator<char>(index_file), std::istreambuf_iterator<char>()));
  if (!index || !index->is_object()) return pages;
  for (const auto& entry : index->get_object()) {
    if (!entry.value().is_string()) continue;
    std::ifstream in(dir / std::string(entry.value().get_string()), std::ios::binary);
    pages.push_back(std::make_shared<const std::string>(std::istreambuf_iterator<char>(in),
                                                        std::istreambuf_iterator<char>()));
  }
  return pages;
}

// Real pages (the corpus cycled) from a server answering each after 20 ms:
// fetch_many against `curl --parallel` over the same links, alternately in
// each iteration. Arguments: number of links, concurrency (and curl's
// --parallel-max). fetch_many keeps every body until it returns where curl
// writes them to /dev/null; so that the two parts can be told apart, each
// iteration also times the bodies' memory alone on the fetching thread (one
// string a link, of its page's size, filled by one copy of the page, made
// where the freed pages of the iteration left the heap) and counts the
// thread's page faults during fetch_many.
void BM_FetchRealPages(benchmark::State& state) {
  const auto LINKS = static_cast<int>(state.range(0));
  const auto WORKERS = static_cast<int>(state.range(1));
  const auto pages = corpus_pages();
  if (pages.empty()) {
    state.SkipWithError("no corpus (set QUORVANT_CORPUS_DIR)");
    return;
  }
  Pinning pin;
  quorvant::testing::HttpServer server([&pages](const std::string& target) {
    const auto n = std::stoul(target.substr(target.rfind('/') + 1));
    return quorvant::testing::Reply{200, *pages[n % pages.size()], {{"Content-Type", "text/html; charset=utf-8"}},
                                    DEFAULT_DELAY};
  });
  pin.client();
  quorvant::commerce::set_async_fetcher(std::make_shared<quorvant::commerce::CurlFetcher>(
      quorvant::commerce::CurlFetcherOptions{.allow_private_network = true}));
  std::vector<std::string> urls;
  double bytes_per_run = 0;
  for (int i = 0; i < LINKS; ++i) {
    urls.push_back(server.url("/page/" + std::to_string(i)));
    bytes_per_run += static_cast<double>(pages[static_cast<std::size_t>(i) % pages.size()]->size());
  }
  const auto config = std::filesystem::temp_directory_path() / ("fetch_bench_curl_" + std::to_string(getpid()) + ".cfg");
  {
    std::ofstream cfg(config);
    for (const auto& u : urls) cfg << "url = \"" << u << "\"\noutput = \"/dev/null\"\n";
  }
  const std::vector<std::string> curl_args = {"curl", "--silent", "--no-progress-meter", "--parallel", "--parallel-max",
                                              std::to_string(WORKERS), "--config", config.string()};

  double wall = 0, client_cpu = 0, curl_wall = 0, curl_cpu = 0, bodies_cpu = 0, faults = 0;
  std::size_t obtained = 0;
  bool curl_ok = true;
  for (auto _ : state) {
    const long faults_start = thread_minor_faults();
    const double cpu_start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const auto start = std::chrono::steady_clock::now();
    auto map = quorvant::testing::run_awaitable(quorvant::commerce::ScraplingDestinationFetcher::fetch_many(urls, WORKERS));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    client_cpu += cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu_start;
    faults += static_cast<double>(thread_minor_faults() - faults_start);
    wall += took.count();
    state.SetIterationTime(took.count());
    for (const auto& e : map.entries()) obtained += e.second ? 1 : 0;
    map = {};

    {
      std::vector<std::string> bodies(static_cast<std::size_t>(LINKS));
      const double bodies_start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
      for (std::size_t i = 0; i < bodies.size(); ++i) {
        const std::string& page = *pages[i % pages.size()];
        bodies[i].reserve(page.size());
        bodies[i].append(page);
      }
      bodies_cpu += cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - bodies_start;
      benchmark::DoNotOptimize(bodies.data());
    }

    const auto curl = quorvant::bench::run_child(curl_args);
    curl_ok = curl_ok && curl.ok;
    curl_wall += curl.wall_s;
    curl_cpu += curl.cpu_s;
  }
  std::filesystem::remove(config);
  const double runs = static_cast<double>(state.iterations());
  state.counters["wall_ms"] = wall / runs * 1e3;
  state.counters["client_cpu_us_per_page"] = client_cpu / runs / LINKS * 1e6;
  state.counters["pages_per_run"] = static_cast<double>(obtained) / runs;
  state.counters["MB_per_run"] = bytes_per_run / 1e6;
  state.counters["bodies_cpu_us_per_page"] = bodies_cpu / runs / LINKS * 1e6;
  state.counters["faults_per_page"] = faults / runs / LINKS;
  if (curl_ok) {
    state.counters["curl_wall_ms"] = curl_wall / runs * 1e3;
    state.counters["curl_cpu_us_per_page"] = curl_cpu / runs / LINKS * 1e6;
    state.counters["wall_vs_curl"] = wall / curl_wall;
    state.counters["cpu_vs_curl"] = client_cpu / curl_cpu;
    // The fetching thread's CPU less the bodies' memory alone, against curl's.
    state.counters["cpu_less_bodies_vs_curl"] = (client_cpu - bodies_cpu) / curl_cpu;
  }
  state.counters["cores"] = quorvant::bench::cores();
  state.counters["load_average"] = quorvant::bench::load_average();
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes_per_run) * state.iterations());
  quorvant::commerce::set_async_fetcher(nullptr);
}

BENCHMARK(BM_FetchRealPages)->Args({1000, 32})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FetchMany)->Args({1000, 32, -1})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FetchMany)->Args({300, 1, 0})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
// One at a time: the fixed cost of a fetch on top of the server's 20 ms.
BENCHMARK(BM_FetchMany)->Args({50, 1, -1})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
