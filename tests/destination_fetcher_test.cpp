/*
 * Checks the batch fetch: a list of links goes in, and a map from each distinct link to its
 * decoded page, or to no page, comes out. FetchManyTest swaps the process-wide fetcher for a
 * scripted fake, so that delays, failures and overlap are under the test's control. A
 * ConcurrencyGate limits how many fetches run at once, and an outer time bound, started when a
 * fetch gets its slot, cuts off a fetcher that overruns its own time-out. One test compares the
 * batch with a plainly written reference coroutine on generated input. The last group repeats the
 * work with the libcurl fetcher and a real server.
 */
#include "quorvant/commerce/fetch/destination_fetcher.hpp"

#include <chrono>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "quorvant/platform/charset.hpp"
#include "quorvant/commerce/fetch/curl_fetcher.hpp"
#include "quorvant/commerce/fetch/concurrency_gate.hpp"
#include "quorvant/errors.hpp"
#include "support/http_server.hpp"
#include "support/run_awaitable.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quorvant::commerce::AsyncFetcher;
using quorvant::commerce::FetchResponse;
using quorvant::commerce::PageMap;
using quorvant::commerce::ScraplingDestinationFetcher;
using quorvant::commerce::ConcurrencyGate;
using quorvant::testing::run_awaitable;
using Clock = std::chrono::steady_clock;

// What the fake answers for one link.
struct Script {
  std::optional<FetchResponse> response;
  // Passes before either outcome, the answer or the exception.
  std::chrono::milliseconds delay{0};
  // Takes precedence over response, which is then not looked at.
  bool throws = false;
};

// A fetcher that follows a script per link and counts calls and overlap.
class FakeFetcher : public AsyncFetcher {
 public:
  std::map<std::string, Script> scripts;
  Script fallback{FetchResponse{"<html>page</html>", std::nullopt}};
  // Reading a link with [] adds it with a count of 0, so checks of size() or empty() have to come
  // before such a read.
  std::map<std::string, int> calls;
  // Links in the order their fetches began, not the order they ended.
  std::vector<std::string> order;
  int in_flight = 0;
  // The highest in_flight seen so far. It does not go down by itself, so a test that runs several
  // batches sets it back to 0 between them.
  int peak = 0;

  // Counts the call and then plays the link's script: wait, then throw or answer. The reference s
  // points into the scripts map and is used again after the wait, so a test must not erase scripts
  // while a fetch is running; adding others leaves it valid.
  asio::awaitable<std::optional<FetchResponse>> get(std::string url, int /*timeout*/) override {
    ++calls[url];
    order.push_back(url);
    const auto it = scripts.find(url);
    const Script& s = it == scripts.end() ? fallback : it->second;
    // Counting down in a destructor covers a normal return, a scripted exception and a cancelled
    // wait alike, which is what lets tests read in_flight == 0 as proof that the coroutines were
    // unwound.
    struct InFlight {
      FakeFetcher& f;
      explicit InFlight(FakeFetcher& fake) : f(fake) { f.peak = std::max(f.peak, ++f.in_flight); }
      ~InFlight() { --f.in_flight; }
    } guard(*this);
    // With no delay the coroutine finishes without suspending, so such fetches do not overlap each
    // other.
    if (s.delay.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, s.delay);
      // When cancelled, this wait throws operation_aborted, and the exception leaves through the
      // guard above.
      co_await t.async_wait(asio::use_awaitable);
    }
    if (s.throws) throw std::runtime_error("library failure");
    // Copies the answer, so one script can serve repeated calls.
    co_return s.response;
  }
};

// An answer with no declared charset.
FetchResponse body(std::string b) { return FetchResponse{std::move(b), std::nullopt}; }

// The outer time bound in its plain form, `fetch || timer` over two
// coroutines: the batch fetch must give exactly what this gives.
asio::awaitable<std::optional<FetchResponse>> guarded_get(std::shared_ptr<AsyncFetcher> f, std::string url,
                                                          int timeout) {
  // The || operator of asio waits for one side to succeed, so an exception here would not end the
  // race: the caller would sit until the timer fired. Turned into nullopt, a failure counts as a
  // result and ends the race at once.
  try {
    co_return co_await f->get(std::move(url), timeout);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// Spells out the expected behaviour step by step: turn away unusable links, wait for a slot, race
// the fetch against the timer, then decode. The order matters, because a link that is turned away
// must not wait at the gate and time spent in the queue must not count against the bound.
asio::awaitable<std::optional<std::string>> reference_fetch(std::string url, ConcurrencyGate& gate, int timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto fetcher = quorvant::commerce::async_fetcher();
  if (!fetcher || url.empty() || !url.starts_with("http")) co_return std::nullopt;
  // A local variable, so the slot stays taken until the coroutine ends, decoding included.
  auto slot = co_await gate.enter();
  asio::steady_timer bound(co_await asio::this_coro::executor, std::chrono::seconds(timeout + 1));
  // The side that finishes first cancels the other. as_tuple hands the timer's error over as a
  // value, so its cancelled wait does not throw. Index 0 of the outcome means that the fetch came
  // first.
  auto outcome = co_await (guarded_get(fetcher, url, timeout) || bound.async_wait(asio::as_tuple(asio::use_awaitable)));
  auto* resp = std::get_if<0>(&outcome);
  // Three ways to have no page: the timer won, the fetcher gave nothing, or the body is empty.
  if (resp == nullptr || !*resp || (*resp)->body.empty()) co_return std::nullopt;
  const auto& charset = (*resp)->charset;
  co_return quorvant::platform::charset::decode_body((*resp)->body,
                                            charset ? std::optional<std::string_view>(*charset) : std::nullopt);
}

// Saves and restores the process-wide binding around each test.
class FetchManyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the binding is replaced, or TearDown would put the fake back instead of the
    // earlier fetcher.
    saved_ = quorvant::commerce::async_fetcher();
    quorvant::commerce::set_async_fetcher(fake);
  }
  void TearDown() override { quorvant::commerce::set_async_fetcher(saved_); }

  // Runs one batch to its end. Leaving workers out asks for the default count, and the time-out is
  // in whole seconds, so 0 gives the shortest outer bound, 1 s.
  static PageMap fetch(std::vector<std::string> urls, std::optional<int> workers = std::nullopt, int timeout = 5) {
    return run_awaitable(ScraplingDestinationFetcher::fetch_many(std::move(urls), workers, timeout));
  }
  static std::vector<std::string> keys(const PageMap& m) {
    std::vector<std::string> out;
    for (const auto& e : m.entries()) out.push_back(e.first);
    return out;
  }

  // Shared with the global binding, so the counters can still be read after a test binds something
  // else.
  std::shared_ptr<FakeFetcher> fake = std::make_shared<FakeFetcher>();

 private:
  std::shared_ptr<AsyncFetcher> saved_;
};

// The two levels of "nothing" differ: find gives a null pointer for an unknown key, but a pointer
// to nullopt for a link that was tried and has no page. A repeated key is refused and the first
// value stays.
TEST(PageMapTest, KeepsFirstAppearanceAndLooksUp) {
  PageMap m;
  EXPECT_TRUE(m.emplace("b", "B"));
  EXPECT_TRUE(m.emplace("a", std::nullopt));
  EXPECT_FALSE(m.emplace("b", "later"));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.entries()[0].first, "b");
  ASSERT_NE(m.find("b"), nullptr);
  EXPECT_EQ(*m.find("b"), "B");
  ASSERT_NE(m.find("a"), nullptr);
  EXPECT_EQ(*m.find("a"), std::nullopt);
  EXPECT_EQ(m.find("c"), nullptr);
}

TEST(DefaultConcurrency, FourPerProcessorUpToThirtyTwo) {
  // std::thread::hardware_concurrency() may return 0 when the count is unknown; that is taken as
  // four processors, giving 16. Otherwise it is four times the count: 6 gives 24, 8 reaches the
  // cap of 32, and 4096 stays there.
  const std::pair<unsigned, int> cases[] = {{0, 16}, {1, 4}, {2, 8}, {3, 12}, {6, 24}, {8, 32}, {16, 32}, {4096, 32}};
  for (auto [cpus, want] : cases) EXPECT_EQ(ScraplingDestinationFetcher::default_concurrency(cpus), want) << cpus;
}

TEST_F(FetchManyTest, DeduplicatesInFirstAppearanceOrderAndGuardsLinks) {
  const std::vector<std::string> urls = {"https://b.example/", "", "ftp://a.example/", "HTTP://A.EXAMPLE/",
                                         "https://b.example/", "http://a.example/", "https://b.example"};
  const PageMap pages = fetch(urls);
  EXPECT_EQ(keys(pages), (std::vector<std::string>{"https://b.example/", "", "ftp://a.example/", "HTTP://A.EXAMPLE/",
                                                   "http://a.example/", "https://b.example"}));
  EXPECT_EQ(fake->order, (std::vector<std::string>{"https://b.example/", "http://a.example/", "https://b.example"}));
  EXPECT_EQ(fake->calls["https://b.example/"], 1);
  EXPECT_EQ(*pages.find("https://b.example/"), "<html>page</html>");
  for (const char* turned_away : {"", "ftp://a.example/", "HTTP://A.EXAMPLE/"}) {
    EXPECT_EQ(*pages.find(turned_away), std::nullopt) << turned_away;
  }
}

TEST_F(FetchManyTest, GuardTakesNoSlot) {
  run_awaitable([]() -> asio::awaitable<int> {
    ConcurrencyGate gate(co_await asio::this_coro::executor, 1);
    auto held = co_await gate.enter();  // the only slot is taken: a guarded link must not wait for it
    for (const char* url : {"", "ftp://x", "Https://x"}) {
      // The slot in held is not released until this coroutine ends, so a guarded link that queued
      // at the gate would leave the test waiting on itself.
      auto [u, html] = co_await ScraplingDestinationFetcher::fetch_one(url, gate, 5);
      EXPECT_EQ(u, url);
      EXPECT_EQ(html, std::nullopt);
    }
    EXPECT_EQ(gate.held(), 1u);
    co_return 0;
  }());
  EXPECT_TRUE(fake->calls.empty());
}

TEST_F(FetchManyTest, NullBindingAndEmptyInputFetchNothing) {
  EXPECT_EQ(fetch({}).size(), 0u);
  EXPECT_EQ(fetch({}, -1).size(), 0u) << "nothing to fetch: the worker count is never checked";
  quorvant::commerce::set_async_fetcher(nullptr);
  // With no fetcher bound, links still get their keys, deduplicated and in order, just without
  // pages.
  const PageMap pages = fetch({"https://a.example/", "mailto:x", "https://a.example/"});
  EXPECT_EQ(keys(pages), (std::vector<std::string>{"https://a.example/", "mailto:x"}));
  EXPECT_EQ(*pages.find("https://a.example/"), std::nullopt);
  EXPECT_TRUE(fake->calls.empty());
}

TEST_F(FetchManyTest, BadResponsesGiveNoPageAndLeaveOthersIntact) {
  fake->scripts["https://empty/"] = {body("")};
  fake->scripts["https://null/"] = {std::nullopt};
  fake->scripts["https://throws/"] = {std::nullopt, 0ms, true};
  // Fails after a suspension, whereas the link above fails before one; the two exceptions reach
  // the batch by different paths.
  fake->scripts["https://throws-late/"] = {std::nullopt, 20ms, true};
  // Neither byte can occur in UTF-8, and each one becomes its own U+FFFD, so the result holds two.
  fake->scripts["https://invalid/"] = {body("ok \xFF\xFE end")};
  fake->scripts["https://error-page/"] = {body("<h1>404</h1>")};
  const auto start = Clock::now();
  const PageMap pages = fetch({"https://empty/", "https://null/", "https://throws/", "https://throws-late/",
                               "https://invalid/", "https://error-page/", "https://fine/"});
  EXPECT_LT(Clock::now() - start, 1s) << "a throwing fetch must not wait out its time bound";
  EXPECT_EQ(*pages.find("https://empty/"), std::nullopt);
  EXPECT_EQ(*pages.find("https://null/"), std::nullopt);
  EXPECT_EQ(*pages.find("https://throws/"), std::nullopt);
  EXPECT_EQ(*pages.find("https://throws-late/"), std::nullopt);
  EXPECT_EQ(*pages.find("https://invalid/"), "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
  EXPECT_EQ(*pages.find("https://error-page/"), "<h1>404</h1>");
  EXPECT_EQ(*pages.find("https://fine/"), "<html>page</html>");
}

TEST_F(FetchManyTest, WorkerCountBoundsFetchesInFlight) {
  // The delay makes fetches suspend while holding their slots. Without it each would finish before
  // the next began, and the peak would stay at 1 whatever the worker count.
  fake->fallback.delay = 5ms;
  std::vector<std::string> urls;
  for (int i = 0; i < 80; ++i) urls.push_back("https://shop.example/" + std::to_string(i));

  fetch(urls, 1);
  EXPECT_EQ(fake->peak, 1) << "one worker: strictly one after another";
  EXPECT_EQ(fake->order, urls) << "in input order";

  // A count of 0 asks for the default, as leaving it out does. The 80 links exceed the highest
  // default, 32, so the peak can reach the bound exactly.
  for (int workers : {3, 0}) {
    fake->peak = 0;
    fetch(urls, workers);
    const int bound = workers != 0 ? workers
                                   : ScraplingDestinationFetcher::default_concurrency(std::thread::hardware_concurrency());
    EXPECT_EQ(fake->peak, bound) << workers;
  }
  fake->peak = 0;
  fetch(urls);
  EXPECT_EQ(fake->peak, ScraplingDestinationFetcher::default_concurrency(std::thread::hardware_concurrency()));

  const auto calls = fake->calls.size();
  EXPECT_THROW(fetch(urls, -1), quorvant::ValueError);
  EXPECT_EQ(fake->calls.size(), calls);
  // One call from each of the four batches that ran: 1 worker, 3, 0 and the default.
  EXPECT_EQ(fake->calls["https://shop.example/0"], 4) << "no fetch after the rejected worker count";
}

TEST_F(FetchManyTest, OuterBoundIsTimeoutPlusOneFromTheSlot) {
  // The fake ignores its time-out; with timeout 0 the outer bound is 1 s.
  fake->scripts["https://stuck/"] = {body("never"), 10s};
  // With one worker, a runs from 0 to 0.7 s and b from 0.7 to 1.4 s. A bound counted from the
  // start of the batch would cut b off at 1 s; counted from its slot, b has until 1.7 s.
  fake->scripts["https://a/"] = {body("A"), 700ms};
  fake->scripts["https://b/"] = {body("B"), 700ms};
  auto start = Clock::now();
  PageMap pages = fetch({"https://stuck/", "https://fine/"}, std::nullopt, 0);
  auto took = Clock::now() - start;
  EXPECT_EQ(*pages.find("https://stuck/"), std::nullopt);
  EXPECT_EQ(*pages.find("https://fine/"), "<html>page</html>");
  // Together these limits show that the stuck fetch was dropped at its 1 s bound, long before its
  // 10 s delay ran out.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 1800ms);

  // One worker: b waits 0.7 s for its slot, which is not counted in its bound.
  pages = fetch({"https://a/", "https://b/"}, 1, 0);
  EXPECT_EQ(*pages.find("https://a/"), "A");
  EXPECT_EQ(*pages.find("https://b/"), "B");
}

// Generated batches: bodies of every kind (non-ASCII, invalid UTF-8, a
// declared charset, empty, none), failures early and late, and fetches that
// finish well inside or well beyond the 1 s bound, at several worker counts.
TEST_F(FetchManyTest, BoundedRaceAgreesWithThePlainRaceOnGeneratedBatches) {
  std::mt19937 rng(7);
  const std::vector<std::string> bodies = {"<p>plain</p>", "caf\xC3\xA9 \xE2\x82\xAC", "bad \xC3 \xFF byte",
                                           "\xEF\xBB\xBF" "bom", "caf\xE9", ""};
  // With 400 workers all 400 fetchable links run at once; with 37 they must queue, so slots are
  // handed on many times, also after failures and time-outs.
  for (int workers : {400, 37}) {
    fake->scripts.clear();
    std::vector<std::string> urls;
    for (int i = 0; i < 400; ++i) {
      // The worker count is part of the link, so the two rounds share no keys in the fake's
      // counters.
      const std::string url = "https://gen.example/" + std::to_string(workers) + "/" + std::to_string(i);
      urls.push_back(url);
      if (i % 9 == 0) urls.push_back(url);  // repeated links
      Script s;
      // Of ten kinds, 0 to 5 give a body, 6 gives no response and 7 to 9 throw.
      const auto kind = rng() % 10;
      if (kind < 6) {
        const auto& b = bodies[rng() % bodies.size()];
        s.response = FetchResponse{b, b == "caf\xE9" ? std::optional<std::string>("windows-1252") : std::nullopt};
      } else if (kind == 6) {
        s.response = std::nullopt;
      } else {
        s.throws = true;
      }
      const auto when = rng() % 20;
      // Few stuck fetches when slots are scarce: each holds its slot for 1 s.
      const bool stuck = workers == 400 ? when == 0 : i % 100 == 1;
      // Delays are either below 150 ms or 1600 ms, far from the 1 s bound on both sides, so small
      // timing differences between the two runs cannot change who wins.
      s.delay = stuck ? 1600ms : std::chrono::milliseconds(when < 5 ? 0 : rng() % 150);
      fake->scripts[url] = s;
    }
    urls.push_back("ftp://gen.example/x");
    urls.push_back("");

    const PageMap pages = fetch(urls, workers, 0);

    // The reference runs after the batch has ended, on its own loop, with the same scripts and the
    // same number of slots.
    asio::io_context ctx;
    ConcurrencyGate gate(ctx.get_executor(), static_cast<std::size_t>(workers));
    std::map<std::string, std::optional<std::string>> want;
    for (const auto& url : urls) {
      if (want.contains(url)) continue;
      // Creates the key before the fetch is spawned, so a repeated link is skipped even though no
      // result arrives until ctx.run().
      want[url];
      asio::co_spawn(ctx, reference_fetch(url, gate, 0),
                     [&want, url](std::exception_ptr e, std::optional<std::string> page) {
                       ASSERT_FALSE(e) << url;
                       want[url] = std::move(page);
                     });
    }
    ctx.run();

    // 402 keys in each round: 400 generated links, the ftp one and the empty one. The 45 repeats
    // add none.
    ASSERT_EQ(pages.size(), want.size()) << workers;
    for (const auto& [url, page] : pages.entries()) {
      EXPECT_EQ(page, want[url]) << workers << " " << url;
    }
  }
}

TEST_F(FetchManyTest, CancellationPropagatesAndFreesSlots) {
  fake->fallback.delay = 30s;
  asio::io_context ctx;
  asio::cancellation_signal cancel;
  std::exception_ptr error;
  bool done = false;
  std::vector<std::string> urls;
  for (int i = 0; i < 6; ++i) urls.push_back("https://slow.example/" + std::to_string(i));
  asio::co_spawn(ctx, ScraplingDestinationFetcher::fetch_many(urls, 2),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, PageMap) {
                   error = e;
                   done = true;
                 }));
  asio::steady_timer later(ctx, 50ms);
  later.async_wait([&](auto) {
    // Two workers and six links: at 50 ms two fetches are waiting out their 30 s and four links
    // are queued.
    EXPECT_EQ(fake->in_flight, 2);
    cancel.emit(asio::cancellation_type::terminal);
  });
  const auto start = Clock::now();
  ctx.run();
  EXPECT_LT(Clock::now() - start, 1s);
  // Tells a batch that ended from one whose handler did not run, which an empty error alone could
  // not.
  ASSERT_TRUE(done);
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_EQ(fake->in_flight, 0);
  EXPECT_EQ(fake->calls.size(), 2u) << "queued links never start";
}

TEST_F(FetchManyTest, CancelledFetchOneReleasesItsSlot) {
  fake->scripts["https://slow/"] = {body("slow"), 30s};
  asio::io_context ctx;
  ConcurrencyGate gate(ctx.get_executor(), 1);
  asio::cancellation_signal cancel_slow, cancel_waiter;
  std::exception_ptr slow_error, waiter_error;
  std::optional<std::string> next_page;
  // Spawned first, so it takes the one slot and the waiter has to queue behind it.
  asio::co_spawn(ctx, ScraplingDestinationFetcher::fetch_one("https://slow/", gate),
                 asio::bind_cancellation_slot(cancel_slow.slot(), [&](std::exception_ptr e, auto) { slow_error = e; }));
  asio::co_spawn(ctx, ScraplingDestinationFetcher::fetch_one("https://waiter/", gate),
                 asio::bind_cancellation_slot(cancel_waiter.slot(), [&](std::exception_ptr e, auto) { waiter_error = e; }));
  asio::steady_timer t1(ctx, 20ms);
  t1.async_wait([&](auto) {
    EXPECT_EQ(gate.held(), 1u);
    cancel_waiter.emit(asio::cancellation_type::terminal);  // withdraws its wait, takes nothing
  });
  asio::steady_timer t2(ctx, 40ms);
  t2.async_wait([&](auto) {
    cancel_slow.emit(asio::cancellation_type::terminal);
    // The gate has a single slot, so this fetch can start only once the cancelled one has given
    // its slot back.
    asio::co_spawn(ctx, ScraplingDestinationFetcher::fetch_one("https://next/", gate),
                   [&](std::exception_ptr, std::pair<std::string, std::optional<std::string>> r) { next_page = r.second; });
  });
  ctx.run();
  EXPECT_TRUE(slow_error);
  EXPECT_TRUE(waiter_error);
  EXPECT_EQ(fake->calls["https://waiter/"], 0);
  EXPECT_EQ(next_page, "<html>page</html>") << "the freed slot admits the next fetch";
  EXPECT_EQ(gate.held(), 0u);
}

// The same batch against a real server through the libcurl fetcher.
class FetchManyOverHttpTest : public FetchManyTest {
 protected:
  // The base comes first because it saves the binding that TearDown restores. It also binds the
  // fake, which the next call replaces.
  void SetUp() override {
    FetchManyTest::SetUp();
    quorvant::commerce::set_async_fetcher(std::make_shared<quorvant::commerce::CurlFetcher>(
        quorvant::commerce::CurlFetcherOptions{.allow_private_network = true}));
  }
  static quorvant::testing::Reply route(const std::string& target) {
    using quorvant::testing::Reply;
    if (target == "/1252") return {200, "caf\xE9", {{"Content-Type", "text/html; charset=windows-1252"}}};
    if (target == "/sjis") return {200, "<meta charset=\"shift_jis\">\x93\xFA\x96\x7B", {{"Content-Type", "text/html"}}};
    if (target == "/plain") return {200, "bad \xC3 byte", {{"Content-Type", "text/html"}}};
    if (target == "/404") return {404, "gone but kept", {}};
    if (target == "/empty") return {200, "", {}};
    if (target == "/redirect") return {301, "", {{"Location", "/1252"}}};
    if (target == "/slow") return {200, "late", {}, 2500ms};
    // The 40 ms delay keeps requests open long enough to overlap, which the peak check needs.
    return {200, "page " + target, {}, 40ms};
  }
  quorvant::testing::HttpServer server{route};
};

TEST_F(FetchManyOverHttpTest, DecodesPagesAndMapsFailuresToNoPage) {
  const std::vector<std::string> urls = {server.url("/1252"), server.url("/sjis"), server.url("/plain"),
                                         server.url("/404"),  server.url("/empty"), server.url("/redirect"),
                                         server.url("/slow"), server.url("/1252")};
  const auto start = Clock::now();
  // A time-out of 1 s gives an outer bound of 2 s, and /slow answers after 2.5 s. Finishing within
  // 2.2 s therefore shows that its answer was not waited for.
  const PageMap pages = fetch(urls, std::nullopt, 1);
  EXPECT_LT(Clock::now() - start, 2200ms);
  EXPECT_EQ(pages.size(), 7u);
  EXPECT_EQ(*pages.find(server.url("/1252")), "caf\xC3\xA9");
  // The header names no charset here, so the one in the page's own meta tag has to be used.
  EXPECT_EQ(*pages.find(server.url("/sjis")), "<meta charset=\"shift_jis\">\xE6\x97\xA5\xE6\x9C\xAC");
  EXPECT_EQ(*pages.find(server.url("/plain")), "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(*pages.find(server.url("/404")), "gone but kept");
  EXPECT_EQ(*pages.find(server.url("/empty")), std::nullopt);
  // The charset is that of the final response, /1252, as the redirect itself declares none.
  EXPECT_EQ(*pages.find(server.url("/redirect")), "caf\xC3\xA9");
  EXPECT_EQ(*pages.find(server.url("/slow")), std::nullopt);
  EXPECT_EQ(server.hits("/1252"), 2) << "once for the link given twice, once through the redirect";
}

TEST_F(FetchManyOverHttpTest, DefaultBoundHoldsOnTheWire) {
  std::vector<std::string> urls;
  for (int i = 0; i < 100; ++i) urls.push_back(server.url("/p/" + std::to_string(i)));
  const PageMap pages = fetch(urls);
  EXPECT_EQ(server.total_hits(), 100);
  const int bound = ScraplingDestinationFetcher::default_concurrency(std::thread::hardware_concurrency());
  // Measured by the server, so it also covers requests that the batch might have given up on but
  // left open. The lower limit is only half the bound, because real connections do not start in
  // step.
  EXPECT_LE(server.peak_in_flight(), bound);
  EXPECT_GE(server.peak_in_flight(), bound / 2) << "fetches do overlap";
  // The body names its path, so a page stored under another link would be noticed.
  EXPECT_EQ(*pages.find(urls[7]), "page /p/7");
}

TEST_F(FetchManyOverHttpTest, DefaultFetcherRefusesLoopback) {
  quorvant::commerce::set_async_fetcher(std::make_shared<quorvant::commerce::CurlFetcher>());
  const PageMap pages = fetch({server.url("/1252")});
  EXPECT_EQ(*pages.find(server.url("/1252")), std::nullopt);
  EXPECT_EQ(server.total_hits(), 0);
}

}  // namespace
