/*
 * Runs CurlFetcher against a local HttpServer whose answers come from one routing function, and
 * judges it by both the responses it returns and the requests the server counted. The fixture owns
 * the server and a fetcher that may reach private addresses; tests of the address check add a
 * second, default-built one. Single fetches block through a helper, while tests about sharing,
 * cancellation or teardown put several coroutines or awaits on one io_context. The last test
 * records what lone fetches give, then expects the same from a mixed concurrent load.
 */
#include "quorvant/commerce/fetch/curl_fetcher.hpp"

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "support/http_server.hpp"
#include "support/run_awaitable.hpp"

namespace {

namespace asio = boost::asio;
using quorvant::commerce::CurlFetcher;
using quorvant::commerce::CurlFetcherOptions;
using quorvant::commerce::FetchResponse;
using quorvant::testing::HttpServer;
using quorvant::testing::Reply;
using quorvant::testing::run_awaitable;

// The explicit length is required: the data holds zero bytes, and a string built from the bare
// literal would stop at the first one, after 3 bytes.
const std::string GZIPPED(
    "\x1F\x8B\x08\x00\x00\x00\x00\x00\x02\x03\xB3\x29\xB0\x2B\x2E\x2C\x4D\x4D\xAD\x4A\x4D\x51\x28\x48\x4C\x4F\xB5"
    "\xD1\x2F\xB0\xB3\x21\x52\x0C\x00\xC6\x05\x34\xB3\x3C\x00\x00\x00",
    43);

// The answer depends on the target alone, so repeated and concurrent requests are comparable. An
// unlisted target such as "/blank" falls through to an empty 200.
Reply route(const std::string& target) {
  if (target == "/page") return {200, "<p>hello</p>", {{"Content-Type", "text/html; charset=ISO-8859-1"}}};
  if (target == "/missing") return {404, "<h1>not here</h1>", {{"Content-Type", "text/html"}}};
  if (target == "/moved") return {302, "", {{"Location", "/page"}}};
  if (target == "/to-file") return {302, "", {{"Location", "file:///etc/passwd"}}};
  if (target == "/loop") return {302, "", {{"Location", "/loop"}}};
  if (target == "/huge") return {200, std::string(CurlFetcher::MAX_BODY_BYTES + 4096, 'x'), {}};
  if (target == "/exact") return {200, std::string(CurlFetcher::MAX_BODY_BYTES, 'y'), {}};
  if (target == "/gzip") return {200, GZIPPED, {{"Content-Encoding", "gzip"}}};
  if (target == "/slow") return {200, "late", {}, std::chrono::milliseconds(3000)};
  return {200, "", {}};
}

// GoogleTest builds a new fixture for each test, so hit counts start at zero. The fetcher is
// declared after the server and is therefore destroyed before it.
class CurlFetcherTest : public ::testing::Test {
 protected:
  std::optional<FetchResponse> get(const std::string& target, int timeout = 5) {
    return run_awaitable(fetcher.get(server.url(target), timeout));
  }
  HttpServer server{route};
  CurlFetcher fetcher{CurlFetcherOptions{.allow_private_network = true}};
};

TEST_F(CurlFetcherTest, KeepsBodiesOfAnyStatusAndTheHeaderCharset) {
  auto page = get("/page");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "<p>hello</p>");
  EXPECT_EQ(page->charset, "ISO-8859-1");

  auto missing = get("/missing");
  ASSERT_TRUE(missing) << "an error status with a body still gives the body";
  EXPECT_EQ(missing->body, "<h1>not here</h1>");
  EXPECT_EQ(missing->charset, std::nullopt);

  auto moved = get("/moved");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->body, "<p>hello</p>");
  // One hit came from the direct fetch and one from following "/moved".
  EXPECT_EQ(server.hits("/page"), 2);

  auto gz = get("/gzip");
  ASSERT_TRUE(gz);
  EXPECT_EQ(gz->body, "<p>squeezed page</p><p>squeezed page</p><p>squeezed page</p>");
}

// "/huge" is 4096 bytes over the cap and must be cut, not rejected; "/exact" sits on the boundary
// and must lose nothing.
TEST_F(CurlFetcherTest, CutsBodiesAtTheCap) {
  auto huge = get("/huge");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->body.size(), CurlFetcher::MAX_BODY_BYTES);
  auto exact = get("/exact");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body.size(), CurlFetcher::MAX_BODY_BYTES);
}

TEST_F(CurlFetcherTest, FailuresGiveNoResponse) {
  EXPECT_FALSE(get("/to-file")) << "redirects only to http and https";
  EXPECT_FALSE(get("/loop")) << "at most MAX_REDIRECTS redirects";
  // The first request is not a redirect, hence the extra one.
  EXPECT_EQ(server.hits("/loop"), CurlFetcher::MAX_REDIRECTS + 1);
  EXPECT_FALSE(run_awaitable(fetcher.get("ftp://127.0.0.1/x", 5)));
  EXPECT_FALSE(run_awaitable(fetcher.get("http://127.0.0.1:1/", 5))) << "connection refused";

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(get("/slow", 1));
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the 1 s timeout ended the fetch, not some early failure; the upper
  // bound lies below the server's 3 s delay, so the late answer was not awaited.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

TEST_F(CurlFetcherTest, RefusesPrivateAddressesUnlessAllowed) {
  CurlFetcher strict;
  EXPECT_FALSE(run_awaitable(strict.get(server.url("/page"), 5)));
  EXPECT_FALSE(run_awaitable(strict.get("http://localhost:" + std::to_string(server.port()) + "/page", 5)))
      << "checked after DNS";
  // A missing response alone could also mean a failure after the request was sent; zero hits shows
  // that nothing reached the server.
  EXPECT_EQ(server.total_hits(), 0);
}

TEST_F(CurlFetcherTest, ServesSeveralIoContextsAndSurvivesOneDestroyedMidTransfer) {
  for (int round = 0; round < 2; ++round) {
    auto page = get("/page");
    ASSERT_TRUE(page) << round;
  }
  {
    asio::io_context ctx;
    asio::co_spawn(ctx, fetcher.get(server.url("/slow"), 5), asio::detached);
    // 200 ms is enough to send the request but far less than the 3 s delay, so the context is
    // destroyed with the transfer still pending.
    ctx.run_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.in_flight(), 1);
  }  // the transfer is torn down with its io_context
  EXPECT_TRUE(get("/page"));
}

TEST_F(CurlFetcherTest, CancellingAGetDropsItsTransferAndTheLoopGoesOn) {
  asio::io_context ctx;
  asio::cancellation_signal cancel;
  std::exception_ptr error;
  std::optional<FetchResponse> after;
  asio::co_spawn(ctx, fetcher.get(server.url("/slow"), 5),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::optional<FetchResponse>) {
                   error = e;
                   // The second fetch starts from the completion handler of the cancelled one, on
                   // the same context, so ctx.run() returns only once both are done.
                   asio::co_spawn(ctx, fetcher.get(server.url("/page"), 5),
                                  [&](std::exception_ptr, std::optional<FetchResponse> r) { after = std::move(r); });
                 }));
  asio::steady_timer later(ctx, std::chrono::milliseconds(100));
  // The signal is emitted from inside ctx.run(), on the thread that also runs the coroutine;
  // cancellation signals are not thread-safe.
  later.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
  const auto start = std::chrono::steady_clock::now();
  ctx.run();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000)) << "not the 3 s answer";
  // Cancellation must surface as an exception, unlike a failed fetch, which gives an empty
  // optional. The assertion also guards the rethrow, since rethrowing a null pointer is undefined.
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "<p>hello</p>");
}

// Transfers on one io_context share curl's connection cache; a connection that
// a permissive fetcher opened to a private address must not serve a strict one.
TEST_F(CurlFetcherTest, StrictFetcherNeverReusesAConnectionItDidNotCheck) {
  CurlFetcher strict;
  // The order matters: the first fetch leaves a cached connection, the strict one must refuse it,
  // and the third shows it is still usable. The closure is a named local because the coroutine
  // reads its captures through it.
  auto run = [&]() -> asio::awaitable<std::vector<bool>> {
    std::vector<bool> got;
    got.push_back((co_await fetcher.get(server.url("/page"), 5)).has_value());
    got.push_back((co_await strict.get(server.url("/page"), 5)).has_value());
    got.push_back((co_await fetcher.get(server.url("/page"), 5)).has_value());
    co_return got;
  };
  EXPECT_EQ(run_awaitable(run()), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(server.hits("/page"), 2);
  EXPECT_EQ(server.connections(), 1) << "the permissive fetcher reuses its own connection";
}

// libcurl keeps the receive buffer of a transfer that ended on a refused
// redirect and then refuses a new buffer size on that handle, even after a
// reset: the handle must not be reused for the fetches that follow.
TEST_F(CurlFetcherTest, AHandleLeftByARefusedRedirectDoesNotFailTheNextFetches) {
  auto run = [&]() -> asio::awaitable<std::vector<std::optional<std::string>>> {
    std::vector<std::optional<std::string>> got;
    // Covers a success after a refusal, two refusals in a row, and two successes after them, each
    // awaited before the next starts.
    for (const char* target : {"/to-file", "/page", "/to-file", "/to-file", "/missing", "/page"}) {
      auto r = co_await fetcher.get(server.url(target), 5);
      got.push_back(r ? std::optional<std::string>(r->body) : std::nullopt);
    }
    co_return got;
  };
  const std::optional<std::string> none;
  EXPECT_EQ(run_awaitable(run()), (std::vector<std::optional<std::string>>{
                                      none, "<p>hello</p>", none, none, "<h1>not here</h1>", "<p>hello</p>"}));
}

// Easy handles are reset and reused, requests leave as soon as a transfer is
// added, and connections are cached: on one io_context, hundreds of mixed
// transfers (redirects, failures, charsets, compressed bodies, a strict
// fetcher in between) must each give exactly what a lone transfer on a fresh
// io_context gives, and reach the server exactly as often.
TEST_F(CurlFetcherTest, ReusedHandlesAndConnectionsGiveWhatFreshOnesGive) {
  const std::vector<std::string> targets = {"/page", "/missing", "/moved", "/to-file", "/loop", "/gzip", "/blank"};
  struct Expected {
    std::optional<FetchResponse> response;
    int hits = 0;
  };
  std::map<std::string, Expected> expected;
  for (const auto& target : targets) {
    const int before = server.total_hits();
    expected[target].response = get(target);
    // Counts every request a target causes: "/moved" costs 2, itself and "/page", while "/to-file"
    // costs 1.
    expected[target].hits = server.total_hits() - before;
  }

  constexpr int WORKERS = 12;
  constexpr int FETCHES = 300;
  std::mt19937 rng(20240611);
  struct Step {
    std::string target;
    bool strict;
  };
  std::vector<Step> steps;
  for (int i = 0; i < FETCHES; ++i) {
    // The fixed seed and plain modulo give the same steps on each run. Braced initialisation
    // evaluates left to right, so the target is drawn before the strict flag, which is set about
    // one time in five.
    steps.push_back({targets[rng() % targets.size()], rng() % 5 == 0});
  }
  CurlFetcher strict;
  std::vector<std::optional<FetchResponse>> got(steps.size());
  auto worker = [&](int w) -> asio::awaitable<void> {
    // Worker 3 takes steps 3, 15, 27 and so on, 25 in all. No two workers share an index, and at
    // most 12 fetches are in progress at once.
    for (std::size_t i = static_cast<std::size_t>(w); i < steps.size(); i += WORKERS) {
      CurlFetcher& f = steps[i].strict ? strict : fetcher;
      got[i] = co_await f.get(server.url(steps[i].target), 5);
    }
  };
  asio::io_context ctx;
  for (int w = 0; w < WORKERS; ++w) asio::co_spawn(ctx, worker(w), asio::detached);
  // The spawned workers do not start until ctx.run(), so this count still excludes their requests.
  const int before = server.total_hits();
  ctx.run();

  int want_hits = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& [target, is_strict] = steps[i];
    const auto& want = is_strict ? std::optional<FetchResponse>() : expected[target].response;
    // A strict step must be refused before any request, so it adds nothing to the expected total.
    want_hits += is_strict ? 0 : expected[target].hits;
    // Stops the test on a mismatch, because the lines below dereference the result.
    ASSERT_EQ(got[i].has_value(), want.has_value()) << i << " " << target << " strict=" << is_strict;
    if (!want) continue;
    EXPECT_EQ(got[i]->body, want->body) << i << " " << target;
    EXPECT_EQ(got[i]->charset, want->charset) << i << " " << target;
  }
  EXPECT_EQ(server.total_hits() - before, want_hits);
}

}  // namespace
