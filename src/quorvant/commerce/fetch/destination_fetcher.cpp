// The batch fetch: guard, gate, outer time bound, decoding, de-duplication
// and one gathered wait over all links; and the process-wide fetcher binding.
#include "quorvant/commerce/fetch/destination_fetcher.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "quorvant/commerce/fetch/charset.hpp"
#include "quorvant/commerce/fetch/curl_fetcher.hpp"
#include "quorvant/commerce/fetch/detail/gate.hpp"
#include "quorvant/errors.hpp"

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

// The fetch inside the race reports failure as a value: `a || b` waits for
// the first operation that succeeds, so a throwing fetch would make the race
// wait out the timer.
asio::awaitable<std::optional<FetchResponse>> get_or_nothing(std::shared_ptr<AsyncFetcher> fetcher, std::string url,
                                                             int timeout) {
  try {
    co_return co_await fetcher->get(std::move(url), timeout);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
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

asio::awaitable<std::pair<std::string, std::optional<std::string>>> ScraplingDestinationFetcher::fetch_one(
    std::string url, detail::Gate& gate, int timeout) {
  using namespace asio::experimental::awaitable_operators;
  std::shared_ptr<AsyncFetcher> fetcher = async_fetcher();
  if (!fetcher || url.empty() || !url.starts_with("http")) co_return std::pair{std::move(url), std::nullopt};

  auto slot = co_await gate.enter();
  std::optional<std::string> html;
  try {
    // The bound starts once the slot is held: queueing for a slot is free.
    asio::steady_timer bound(co_await asio::this_coro::executor,
                             std::chrono::seconds(static_cast<long long>(timeout) + 1));
    // as_tuple: the timer, cancelled once the fetch has won, completes without
    // throwing (an exception per fetch is measurable in large batches).
    auto outcome = co_await (get_or_nothing(fetcher, url, timeout) ||
                             bound.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (auto* resp = std::get_if<0>(&outcome); resp != nullptr && *resp && !(*resp)->body.empty()) {
      const auto& charset = (*resp)->charset;
      html = decode_body((*resp)->body, charset ? std::optional<std::string_view>(*charset) : std::nullopt);
    }
  } catch (const std::exception&) {
    html = std::nullopt;
  }
  // A cancelled fetch may have reported "no page"; the caller's cancellation
  // must still propagate (after the slot is freed).
  if (co_await cancelled()) {
    slot.reset();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return std::pair{std::move(url), std::move(html)};
}

asio::awaitable<PageMap> ScraplingDestinationFetcher::fetch_many(std::vector<std::string> urls,
                                                                 std::optional<int> max_workers, int timeout) {
  PageMap pages;
  if (!async_fetcher() || urls.empty()) {
    for (auto& u : urls) pages.emplace(std::move(u), std::nullopt);
    co_return pages;
  }
  int concurrency = max_workers.value_or(0);
  if (concurrency == 0) concurrency = default_concurrency(std::thread::hardware_concurrency());
  if (concurrency < 0) throw ValueError("Semaphore initial value must be >= 0");

  const auto ex = co_await asio::this_coro::executor;
  detail::Gate gate(ex, static_cast<std::size_t>(concurrency));

  std::vector<std::string> distinct;
  {
    PageMap seen;
    for (auto& u : urls) {
      if (seen.emplace(u, std::nullopt)) distinct.push_back(std::move(u));
    }
  }

  using Op = decltype(asio::co_spawn(ex, fetch_one(std::string{}, gate, timeout), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(distinct.size());
  for (auto& link : distinct) ops.push_back(asio::co_spawn(ex, fetch_one(std::move(link), gate, timeout), asio::deferred));

  auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  for (const auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  for (auto& [url, html] : results) pages.emplace(std::move(url), std::move(html));
  co_return pages;
}

}  // namespace quorvant::commerce
