// fetch: download the distinct links into a page archive folder.
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "commands.hpp"
#include "jsonl.hpp"
#include "quorvant/commerce/fetch/curl_fetcher.hpp"
#include "quorvant/commerce/fetch/destination_fetcher.hpp"
#include "quorvant/commerce/fetch/page_archive.hpp"
#include "quorvant/errors.hpp"

namespace quorvant::cli {

namespace {

// Counts finished fetches on standard error, for a terminal only.
class ProgressFetcher final : public commerce::AsyncFetcher {
 public:
  ProgressFetcher(std::shared_ptr<commerce::AsyncFetcher> inner, std::size_t total)
      : inner_(std::move(inner)), total_(total) {}

  boost::asio::awaitable<std::optional<commerce::FetchResponse>> get(std::string url, int timeout) override {
    struct Tick {
      ProgressFetcher& p;
      ~Tick() { p.tick(); }
    } tick{*this};
    co_return co_await inner_->get(std::move(url), timeout);
  }

 private:
  void tick() {
    ++done_;
    std::cerr << "\rfetched " << done_ << '/' << total_ << std::flush;
  }

  std::shared_ptr<commerce::AsyncFetcher> inner_;
  std::size_t total_;
  std::size_t done_ = 0;
};

struct FetchOptions {
  std::vector<std::string> urls;
  std::string out;
  std::optional<int> workers;
  int timeout = commerce::ScraplingDestinationFetcher::DEFAULT_TIMEOUT;
  bool allow_private_network = false;
};

int run_fetch(const FetchOptions& opt) {
  std::vector<std::string> links = args_or_lines(opt.urls, std::cin);
  std::erase_if(links, [](const std::string& s) { return s.empty(); });

  std::shared_ptr<commerce::AsyncFetcher> fetcher =
      opt.allow_private_network
          ? std::make_shared<commerce::CurlFetcher>(commerce::CurlFetcherOptions{.allow_private_network = true})
          : commerce::async_fetcher();
  const bool progress = ::isatty(STDERR_FILENO) == 1;
  if (progress && fetcher) {
    std::unordered_set<std::string_view> fetchable;
    for (const auto& l : links) {
      if (l.starts_with("http")) fetchable.insert(l);
    }
    fetcher = std::make_shared<ProgressFetcher>(fetcher, fetchable.size());
  }
  commerce::set_async_fetcher(fetcher);

  boost::asio::io_context ctx;
  std::optional<commerce::PageMap> pages;
  std::exception_ptr error;
  boost::asio::co_spawn(ctx, commerce::ScraplingDestinationFetcher::fetch_many(links, opt.workers, opt.timeout),
                        [&](std::exception_ptr e, commerce::PageMap m) {
                          error = e;
                          if (!e) pages.emplace(std::move(m));
                        });
  ctx.run();
  if (progress) std::cerr << '\n';
  if (error) std::rethrow_exception(error);

  commerce::write_page_archive(*pages, opt.out);
  for (const auto& [url, page] : pages->entries()) {
    std::cout << url << '\t';
    if (page) {
      std::cout << page->size() << '\n';
    } else {
      std::cout << "no page\n";
    }
  }
  return 0;
}

}  // namespace

void add_fetch_command(CLI::App& app, Context& ctx) {
  auto opt = std::make_shared<FetchOptions>();
  auto* cmd = app.add_subcommand(
      "fetch", "Fetch the distinct links into a page archive; print each link, a tab, and the bytes kept or \"no page\"");
  cmd->add_option("URL", opt->urls, "links (default: one per line of standard input)");
  cmd->add_option("--out", opt->out, "archive folder to write (index.json and pages/)")->required();
  cmd->add_option("--workers", opt->workers, "fetches at once (default: 4 per processor, at most 32)");
  cmd->add_option("--timeout", opt->timeout, "seconds per fetch (the outer bound is one more)")->capture_default_str();
  cmd->add_flag("--allow-private-network", opt->allow_private_network,
                "allow loopback, private and link-local addresses");
  cmd->callback([&ctx, opt] {
    try {
      ctx.exit_code = run_fetch(*opt);
    } catch (const ValueError& e) {
      std::cerr << "quorvant-commerce: fetch: " << e.what() << '\n';
      ctx.exit_code = 2;
    }
  });
}

}  // namespace quorvant::cli
