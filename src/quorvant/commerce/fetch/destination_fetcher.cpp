// The batch fetch: guard, gate, outer time bound, decoding, de-duplication
// and one gathered wait over all links; and the process-wide fetcher binding.
#include "quorvant/commerce/fetch/destination_fetcher.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "quorvant/commerce/fetch/concurrency_gate.hpp"
#include "quorvant/commerce/fetch/curl_fetcher.hpp"
#include "quorvant/commerce/fetch/detail/fetch_response.hpp"
#include "quorvant/errors.hpp"
#include "quorvant/platform/charset.hpp"
#include "quorvant/platform/text.hpp"

namespace quorvant::commerce {

namespace asio = boost::asio;

namespace {

struct Binding {
  std::mutex mutex;
  bool set = false;
  std::shared_ptr<AsyncFetcher> fetcher;
};

Binding& binding() {
  static Binding b;
  return b;
}

// The fetch inside the race reports failure as a value (no page), so that a
// throwing fetcher ends the race at once with the same result as any failure.
asio::awaitable<std::optional<FetchResponse>> get_or_nothing(std::shared_ptr<AsyncFetcher> fetcher, std::string url,
                                                             int timeout) {
  try {
    co_return co_await fetcher->get(std::move(url), timeout);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// The outer time bound of one fetch: the fetch runs as a child coroutine while
// a timer waits beside it; whichever ends first decides (the fetch's result,
// or no page when the timer ends first). When the timer wins, the child is
// cancelled and the race completes once it has unwound, as a parallel group
// would; the caller's cancellation reaches the child too. Cheaper than `a || b`
// over two coroutines: one child, one timer, no group.
struct RaceState {
  explicit RaceState(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  asio::cancellation_signal stop;
  bool finished = false;
  bool timed_out = false;
};

template <typename Token>
auto async_fetch_within(const asio::any_io_executor& ex, std::shared_ptr<AsyncFetcher> fetcher, std::string url,
                        int timeout, std::chrono::steady_clock::duration bound, Token&& token) {
  return asio::async_initiate<Token, void(std::optional<FetchResponse>)>(
      [ex, bound](auto handler, std::shared_ptr<AsyncFetcher> f, std::string link, int t) {
        auto state = std::make_shared<RaceState>(ex);
        auto caller_slot = asio::get_associated_cancellation_slot(handler);
        if (caller_slot.is_connected()) {
          caller_slot.assign([state](asio::cancellation_type type) { state->stop.emit(type); });
        }
        state->timer.expires_after(bound);
        state->timer.async_wait([state](const boost::system::error_code& ec) {
          if (ec || state->finished) return;
          state->timed_out = true;
          state->stop.emit(asio::cancellation_type::terminal);
        });
        asio::co_spawn(
            ex, get_or_nothing(std::move(f), std::move(link), t),
            asio::bind_cancellation_slot(
                state->stop.slot(),
                [state, h = std::move(handler)](std::exception_ptr, std::optional<FetchResponse> r) mutable {
                  state->finished = true;
                  state->timer.cancel();
                  auto slot = asio::get_associated_cancellation_slot(h);
                  if (slot.is_connected()) slot.clear();
                  if (state->timed_out) r.reset();
                  std::move(h)(std::move(r));
                }));
      },
      token, std::move(fetcher), std::move(url), timeout);
}

asio::awaitable<bool> cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

std::shared_ptr<AsyncFetcher> async_fetcher() {
  Binding& b = binding();
  const std::lock_guard lock(b.mutex);
  if (!b.set) {
    b.fetcher = std::make_shared<CurlFetcher>();
    b.set = true;
  }
  return b.fetcher;
}

void set_async_fetcher(std::shared_ptr<AsyncFetcher> f) {
  Binding& b = binding();
  const std::lock_guard lock(b.mutex);
  b.fetcher = std::move(f);
  b.set = true;
}

std::shared_ptr<AsyncFetcher> chosen_fetcher(const FetcherChoice& choice) {
  return choice ? *choice : async_fetcher();
}

bool PageMap::emplace(std::string url, std::optional<std::string> page) {
  if (index_.find(std::string_view(url)) != index_.end()) return false;
  index_.emplace(url, entries_.size());
  entries_.emplace_back(std::move(url), std::move(page));
  return true;
}

const std::optional<std::string>* PageMap::find(std::string_view url) const {
  const auto it = index_.find(url);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

int ScraplingDestinationFetcher::default_concurrency(unsigned cpu_count) noexcept {
  const unsigned cpus = cpu_count == 0 ? 4U : std::min(cpu_count, 8U);
  return std::min(MAX_DEFAULT_CONCURRENCY, static_cast<int>(4 * cpus));
}

namespace detail {

asio::awaitable<std::optional<FetchResponse>> fetch_response(std::string url, ConcurrencyGate& gate, int timeout,
                                                             std::shared_ptr<AsyncFetcher> fetcher) {
  auto slot = co_await gate.enter();
  std::optional<FetchResponse> resp;
  try {
    // The bound starts once the slot is held: queueing for a slot is free.
    const auto bound = std::chrono::seconds(static_cast<long long>(timeout) + 1);
    resp = co_await async_fetch_within(co_await asio::this_coro::executor, std::move(fetcher), url, timeout, bound,
                                       asio::use_awaitable);
    if (resp && resp->body.empty()) resp.reset();
  } catch (const std::exception&) {
    resp.reset();
  }
  // A cancelled fetch may have reported "no page"; the caller's cancellation
  // must still propagate (after the slot is freed).
  if (co_await cancelled()) {
    slot.reset();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return resp;
}

std::string decode_response(FetchResponse&& response) {
  return platform::charset::decode_body(
      std::move(response.body),
      response.charset ? std::optional<std::string_view>(*response.charset) : std::nullopt);
}

bool is_utf8_as_is(std::string_view body) noexcept {
  // A UTF-16 byte-order mark is not valid UTF-8 to begin with.
  return !body.starts_with("\xEF\xBB\xBF") && platform::text::is_valid_utf8(body);
}

bool reads_as_utf8(std::string_view body) noexcept {
  return !body.starts_with("\xEF\xBB\xBF") && !body.starts_with("\xFF\xFE") && !body.starts_with("\xFE\xFF");
}

}  // namespace detail

asio::awaitable<std::pair<std::string, std::optional<std::string>>> ScraplingDestinationFetcher::fetch_one(
    std::string url, ConcurrencyGate& gate, int timeout, FetcherChoice choice) {
  std::shared_ptr<AsyncFetcher> fetcher = chosen_fetcher(choice);
  if (!fetcher || !fetchable(url)) co_return std::pair{std::move(url), std::nullopt};
  auto resp = co_await detail::fetch_response(url, gate, timeout, std::move(fetcher));
  std::optional<std::string> html;
  if (resp) html = detail::decode_response(std::move(*resp));
  co_return std::pair{std::move(url), std::move(html)};
}

// Asio allocates coroutine frames with its aligned_new and frees them with
// the matching aligned_delete; g++ 12 inlines the one but not the other and
// reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<PageMap> ScraplingDestinationFetcher::fetch_many(std::vector<std::string> urls,
                                                                 std::optional<int> max_workers, int timeout,
                                                                 FetcherChoice choice) {
  PageMap pages;
  // Read once: every fetch of the batch uses the same fetcher.
  const FetcherChoice fetcher{chosen_fetcher(choice)};
  if (!*fetcher || urls.empty()) {
    for (auto& u : urls) pages.emplace(std::move(u), std::nullopt);
    co_return pages;
  }
  int concurrency = max_workers.value_or(0);
  if (concurrency == 0) concurrency = default_concurrency(std::thread::hardware_concurrency());
  if (concurrency < 0) throw ValueError("Semaphore initial value must be >= 0");

  const auto ex = co_await asio::this_coro::executor;
  ConcurrencyGate gate(ex, static_cast<std::size_t>(concurrency));

  std::vector<std::string> distinct;
  {
    PageMap seen;
    for (auto& u : urls) {
      if (seen.emplace(u, std::nullopt)) distinct.push_back(std::move(u));
    }
  }

  using Op = decltype(asio::co_spawn(ex, fetch_one(std::string{}, gate, timeout, fetcher), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(distinct.size());
  for (auto& link : distinct) {
    ops.push_back(asio::co_spawn(ex, fetch_one(std::move(link), gate, timeout, fetcher), asio::deferred));
  }

  auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  for (const auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  for (auto& [url, html] : results) pages.emplace(std::move(url), std::move(html));
  co_return pages;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace quorvant::commerce
