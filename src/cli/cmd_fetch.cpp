// fetch: download the distinct links into a page archive folder.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "commands.hpp"
#include "fetch_log.hpp"
#include "jsonl.hpp"
#include "progress.hpp"
#include "quorvant/commerce/fetch/concurrency_gate.hpp"
#include "quorvant/commerce/fetch/curl_fetcher.hpp"
#include "quorvant/commerce/fetch/destination_fetcher.hpp"
#include "quorvant/commerce/fetch/page_archive.hpp"
#include "quorvant/errors.hpp"
#include "quorvant/platform/json.hpp"

namespace quorvant::cli {

namespace {

// Shows finished fetches on standard error (made for a terminal only).
class ProgressFetcher final : public commerce::AsyncFetcher {
 public:
  ProgressFetcher(std::shared_ptr<commerce::AsyncFetcher> inner, std::size_t total)
      : inner_(std::move(inner)), total_(total) {}

  boost::asio::awaitable<std::optional<commerce::FetchResponse>> get(std::string url, int timeout) override {
    // The destructor does the counting, so a fetch that throws or whose coroutine is destroyed
    // while suspended still advances the line. It runs when the frame ends, after the awaited
    // result is there. done_ needs no lock, since fetch_each resumes its coroutines on one thread.
    struct Tick {
      ProgressFetcher& p;
      ~Tick() { p.line_.update(++p.done_, p.total_); }
    } tick{*this};
    co_return co_await inner_->get(std::move(url), timeout);
  }

 private:
  std::shared_ptr<commerce::AsyncFetcher> inner_;
  std::size_t total_;
  std::size_t done_ = 0;
  ProgressLine line_{"pages"};
};

struct FetchOptions {
  std::vector<std::string> urls;
  std::string out;
  // Unset and 0 both choose the default; run_fetch refuses a negative value.
  std::optional<int> workers;
  int timeout = commerce::ScraplingDestinationFetcher::DEFAULT_TIMEOUT;
  bool allow_private_network = false;
  bool resume = false;
};

// Fetches `links` through `fetcher` with at most `workers` at once, handing each page to
// `arrived` on the loop's thread as soon as it is there; the first error
// (from a fetch or from `arrived`) stops the run and is rethrown.
template <class Arrived>
void fetch_each(const std::vector<std::string>& links, int workers, int timeout,
                const std::shared_ptr<commerce::AsyncFetcher>& fetcher, Arrived arrived) {
  // Needs workers of at least 1: with 0 no coroutine would be spawned and run() would return at
  // once with the links untouched, and a negative value would turn into a huge gate size in the
  // cast.
  boost::asio::io_context ctx;
  commerce::ConcurrencyGate gate(ctx.get_executor(), static_cast<std::size_t>(workers));
  std::size_t next = 0;
  std::exception_ptr error;
  // Kept in a named local because the coroutines reach the captures through this closure, which
  // must outlive them. All workers share `next` without a lock: it is advanced before the await
  // suspends. With 3 links and 2 workers, links 0 and 1 are taken first, whichever worker finishes
  // first takes 2, and the other then finds next == 3 and ends.
  const auto worker = [&]() -> boost::asio::awaitable<void> {
    while (!error && next < links.size()) {
      auto [url, page] = co_await commerce::ScraplingDestinationFetcher::fetch_one(links[next++], gate, timeout, fetcher);
      // A page that comes in after another worker has failed is dropped. If `arrived` itself
      // throws, this worker ends and the exception reaches `done`.
      if (!error) arrived(url, page);
    }
  };
  // Runs once per worker as it ends, with a null pointer after a normal return; errors after the
  // first are discarded.
  const auto done = [&](std::exception_ptr e) {
    if (e && !error) error = e;
  };
  for (int i = 0; i < workers; ++i) boost::asio::co_spawn(ctx, worker(), done);
  // Returns only when every worker has ended, so after an error the fetches under way are still
  // waited for, though no new link is taken.
  ctx.run();
  if (error) std::rethrow_exception(error);
}

int run_fetch(const FetchOptions& opt) {
  std::vector<std::string> links = args_or_lines(opt.urls, std::cin);
  std::erase_if(links, [](const std::string& s) { return s.empty(); });
  // First occurrences in input order: a, b, a gives a, b. The archive's commit and the lines on
  // standard output follow this order.
  std::vector<std::string> distinct;
  {
    LinkSet seen;
    for (const auto& l : links) {
      if (seen.insert(l).second) distinct.push_back(l);
    }
  }
  // 0 is replaced before the sign is tested, and a negative count throws before the archive folder
  // is opened.
  int workers = opt.workers.value_or(0);
  if (workers == 0) workers = commerce::ScraplingDestinationFetcher::default_concurrency(std::thread::hardware_concurrency());
  if (workers < 0) throw ValueError("--workers must be 0 or more");

  // The archive is opened (and with --resume read) before anything is
  // fetched; a folder that cannot be used is a bad argument.
  std::optional<commerce::PageArchiveWriter> opened;
  try {
    opened.emplace(opt.out, opt.resume);
  } catch (const std::exception& e) {
    std::cerr << "quorvant-commerce: fetch: --out " << opt.out << ": " << e.what() << '\n';
    return 2;
  }
  commerce::PageArchiveWriter& archive = *opened;
  std::vector<std::string> todo;
  for (const auto& l : distinct) {
    if (!archive.have_page(l)) todo.push_back(l);
  }

  std::shared_ptr<commerce::AsyncFetcher> fetcher =
      opt.allow_private_network
          ? std::make_shared<commerce::CurlFetcher>(commerce::CurlFetcherOptions{.allow_private_network = true})
          : commerce::async_fetcher();
  // Stays null when there is no fetcher, which selects the "not_fetched" lines below. Otherwise it
  // holds its own reference, so the outcomes can still be read after `fetcher` is reset.
  std::shared_ptr<OutcomeFetcher> outcomes;
  if (fetcher) fetcher = outcomes = std::make_shared<OutcomeFetcher>(fetcher);
  if (::isatty(STDERR_FILENO) == 1 && fetcher) {
    // Links that are not fetchable are left out of the total: 3 links to do with 1 of them
    // unfetchable count up to 2.
    const auto fetchable = std::count_if(todo.begin(), todo.end(), [](const std::string& l) {
      return commerce::ScraplingDestinationFetcher::fetchable(l);
    });
    fetcher = std::make_shared<ProgressFetcher>(fetcher, static_cast<std::size_t>(fetchable));
  }

  // Each page goes to its file as it arrives.
  boost::unordered_flat_set<std::string> fetched;
  // Called on this thread, inside run(), so `archive` and `fetched` need no lock. A link without a
  // page is passed on and marked too, so that it is not taken for a kept one. If add() throws,
  // fetch_each rethrows and the commit below is not reached.
  fetch_each(todo, workers, opt.timeout, fetcher, [&](const std::string& url, const std::optional<std::string>& page) {
    archive.add(url, page);
    fetched.insert(url);
  });
  fetcher.reset();  // ends the progress line
  archive.commit(distinct);

  // One JSON line per distinct link: how its fetch ended (see fetch_log.hpp).
  for (const auto& url : distinct) {
    if (!fetched.contains(url)) {
      boost::json::object kept;
      kept["link"] = link_text(url);
      kept["outcome"] = "kept";
      std::cout << platform::json::dump_compact(kept) << '\n';
    } else if (outcomes) {
      std::cout << outcomes->line(url) << '\n';
    } else {
      std::cout << R"({"link":)" << json_string(link_text(url)) << R"(,"outcome":"not_fetched"})" << '\n';
    }
  }
  for (const auto& line : archive.skipped()) std::cerr << "quorvant-commerce: fetch: " << line << '\n';
  return archive.skipped().empty() ? 0 : 1;
}

}  // namespace

void add_fetch_command(CLI::App& app, Context& ctx) {
  // Shared with the callback, which runs during parsing, after this function has returned; `ctx`
  // is held by reference and must live until then.
  auto opt = std::make_shared<FetchOptions>();
  auto* cmd = app.add_subcommand("fetch", FETCH_SUMMARY);
  cmd->add_option("URL", opt->urls, "links (default: one per line of standard input)");
  cmd->add_option("--out", opt->out, "archive folder to write (index.json and pages/)")->required();
  cmd->add_option("--workers", opt->workers, "fetches at once (default: 4 per processor, at most 32)");
  cmd->add_option("--timeout", opt->timeout, "seconds per fetch (the outer bound is one more)")->capture_default_str();
  cmd->add_flag("--allow-private-network", opt->allow_private_network,
                "allow loopback, private and link-local addresses");
  cmd->add_flag("--resume", opt->resume,
                "keep the pages already in the archive folder and fetch only the links it lacks (outcome \"kept\")");
  // An unusable argument ends with 2, a file system error with 1; other exceptions pass through to
  // the caller of the parser.
  cmd->callback([&ctx, opt] {
    try {
      ctx.exit_code = run_fetch(*opt);
    } catch (const ValueError& e) {
      std::cerr << "quorvant-commerce: fetch: " << e.what() << '\n';
      ctx.exit_code = 2;
    } catch (const std::filesystem::filesystem_error& e) {
      std::cerr << "quorvant-commerce: fetch: " << e.what() << '\n';
      ctx.exit_code = 1;
    }
  });
}

}  // namespace quorvant::cli
