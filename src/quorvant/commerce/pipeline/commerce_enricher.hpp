// The enrichment pipeline: visual matches in, one commerce-intelligence result
// out. Entry points: CommerceEnricher::process (blocking) and process_async
// (awaitable); enrich_matches_deep_async joins the link unwrapper, the page
// fetcher, the price normaliser, the page parser and the merchant classifier.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "quorvant/commerce/fetch/destination_fetcher.hpp"
#include "quorvant/commerce/metadata/extraction_profile.hpp"
#include "quorvant/models.hpp"

namespace quorvant::commerce {

/// Length of the host's slice `seq[:max_items]` over `size` entries: all for
/// nullopt or a count past the end, 0 for 0, all but the last k for -k (0
/// when k exceeds `size`). Pure.
[[nodiscard]] std::size_t slice_length(std::size_t size, std::optional<long long> max_items) noexcept;

/// Where one enrichment call stands, reported as it goes. Pages count
/// distinct fetchable links.
struct EnrichProgress {
  /// Matches parsed so far, of `matches_total`.
  std::size_t matches_parsed = 0;
  std::size_t matches_total = 0;
  /// Links whose fetch has ended (with a page or without), of `pages_total`.
  std::size_t pages_fetched = 0;
  std::size_t pages_total = 0;
  /// Transfers running now.
  std::size_t transfers = 0;
  /// Pages fetched and not yet released: waiting for, or in, their parse.
  std::size_t pages_held = 0;
};

/// How one enrichment call runs; the defaults give the plain call.
struct EnrichOptions {
  /// The page fetcher; nullopt reads the fetcher binding when the call starts.
  FetcherChoice fetcher = std::nullopt;
  /// The matches' links already unwrapped by the caller, one per match in
  /// order (as URLUnwrapper::unwrap gives them), so that they are not
  /// unwrapped again; empty: the call unwraps them. Any other size throws
  /// std::invalid_argument.
  std::vector<std::string> direct_urls{};
  /// Threads that parse pages, owned by the call; the fetching stays on the
  /// awaiting loop's thread. 1 (or 0) parses on that thread too, and saved
  /// pages are then read ahead of the parse on one more thread of the call.
  /// Records, their order and errors do not depend on it.
  unsigned jobs = 1;
  /// Transfers to one host (the link's host name) at once; 0: no cap.
  unsigned per_host = 0;
  /// Transfers of the batch at once; 0: the fetcher's default concurrency.
  unsigned concurrency = 0;
  /// Rank of the first match: a part of a larger batch enriched on its own
  /// passes where it starts in the whole (ranks, and so match scores, are
  /// then those of the whole batch).
  long long first_rank = 1;
  /// Seconds per fetch, as fetch_many's `timeout` (the outer bound is one more).
  int timeout = ScraplingDestinationFetcher::DEFAULT_TIMEOUT;
  /// Called on the awaiting loop's thread whenever a fetch ends or a page's
  /// matches are parsed; it must not throw.
  std::function<void(const EnrichProgress&)> on_progress{};
  /// The extraction rules each page is parsed with.
  ExtractionProfile profile = ExtractionProfile::standard;
};

namespace detail {

/// Whether the calling thread is inside some Asio run(), run_one(), poll() or
/// thread-pool worker (any io_context or pool). Wraps Asio's undocumented
/// thread call stack, so this is the one place that depends on it.
/// Thread-safe; reads only the calling thread's own state.
[[nodiscard]] bool in_running_event_loop() noexcept;

template <class T>
using run_result_t = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

/// Awaits `coro` and keeps its result in `out` (true for a void awaitable).
template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> coro, run_result_t<T>& out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(coro);
    out = true;
  } else {
    out.emplace(co_await std::move(coro));
  }
}

/// Runs `coro` to completion on a fresh io_context in the calling thread and
/// stores its result in `out`; rethrows the exception that `coro` raised.
template <class T>
void run_on_fresh_context(boost::asio::awaitable<T> coro, run_result_t<T>& out) {
  boost::asio::io_context ctx;
  std::exception_ptr error;
  boost::asio::co_spawn(ctx, store_result<T>(std::move(coro), out),
                        [&error](std::exception_ptr e) { error = std::move(e); });
  ctx.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace detail

/// Drives `coro` (an awaitable not yet started) to completion and returns its
/// result; the exception it raises reaches the caller unchanged. Outside any
/// running Asio loop it runs on a fresh io_context in the calling thread;
/// inside one (for example from a handler) it runs on a fresh io_context in
/// exactly one worker thread, which is joined before this returns or throws.
/// The caller's loop is blocked meanwhile. Thread-safe: nothing is shared.
template <class T>
T _run_coroutine(boost::asio::awaitable<T> coro) {
  detail::run_result_t<T> result{};
  if (!detail::in_running_event_loop()) {
    detail::run_on_fresh_context(std::move(coro), result);
  } else {
    std::exception_ptr error;
    std::thread worker([&] {
      try {
        detail::run_on_fresh_context(std::move(coro), result);
      } catch (...) {
        error = std::current_exception();
      }
    });
    worker.join();
    if (error) std::rethrow_exception(error);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

class CommerceEnricher {
 public:
  CommerceEnricher() = delete;

  /// One enriched record per match of `matches[:max_items]` (host slice
  /// rules), in order, ranks counted from 1. Every link is unwrapped; each
  /// distinct direct link is fetched once through the chosen fetcher, and
  /// each match is parsed, with its own data as fall-backs, as soon as its
  /// page has arrived. A page is released once every match that links to it
  /// is parsed, and no new transfer starts while 2 x jobs fetched pages wait
  /// for their parse, so memory holds at most max_workers + 2 x jobs pages
  /// (max_workers as fetch_many's default) plus the records. An empty
  /// `matches` fetches nothing. A page whose data makes the parser raise
  /// TypeError is parsed again as if it had not been obtained; every other
  /// error (such as ValueError for a link with an unmatched bracket)
  /// propagates, the first in input order once every earlier match is parsed,
  /// and no partial list is returned. Fetching runs on the awaiting
  /// io_context's thread; cancelling the awaiting coroutine cancels the
  /// transfers and propagates.
  [[nodiscard]] static boost::asio::awaitable<std::vector<models::EnrichedCommerceMatch>>
  enrich_matches_deep_async(std::vector<models::VisualMatch> matches,
                            std::optional<long long> max_items = std::nullopt, EnrichOptions options = {});

  /// The result of all `matches`: the enriched records, each labelled by the
  /// relevance module unless already labelled, and the market summary seeded
  /// with the input count and "USD". An empty `matches` gives
  /// CommerceIntelligence{} without fetching or labelling. Errors as above.
  [[nodiscard]] static boost::asio::awaitable<models::CommerceIntelligence> process_async(
      std::vector<models::VisualMatch> matches, EnrichOptions options = {});

  /// Blocking form of process_async, through _run_coroutine: safe to call
  /// with or without a running Asio loop in the calling thread.
  ///   auto result = CommerceEnricher::process(matches);
  ///   auto replayed = CommerceEnricher::process(matches, {.fetcher = std::make_shared<PageArchive>(dir)});
  ///   std::cout << result.model_dump_json(2, true);
  [[nodiscard]] static models::CommerceIntelligence process(std::vector<models::VisualMatch> matches,
                                                            EnrichOptions options = {});
};

}  // namespace quorvant::commerce
