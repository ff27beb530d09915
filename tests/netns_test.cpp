// End-to-end tests of the address rules and of name lookups, each run in a
// network and mount namespace of its own (made in main, before any thread):
// every address under test, the allowed public ones included, is assigned to
// lo and served by one server listening on all of them, so a request that
// gets past the guard shows up at the server and no packet can leave. Names
// resolve through a private /etc/hosts, and every other lookup goes to a
// name server on 127.0.0.1 that reads queries and never answers. Without
// root or namespaces every test is skipped, saying why.
#include "quorvant/commerce/fetch/curl_fetcher.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "quorvant/commerce/fetch/resolver_threads.hpp"
#include "support/http_server.hpp"
#include "support/run_awaitable.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using quorvant::commerce::CurlFetcher;
using quorvant::commerce::CurlFetcherOptions;
using quorvant::commerce::FetchResponse;
using quorvant::testing::HttpServer;
using quorvant::testing::Reply;
using quorvant::testing::run_awaitable;

// Why the namespace could not be made; empty when the tests run inside it.
std::string unavailable = "not set up";

// Addresses assigned to lo, with whether the guard refuses them.
struct Served {
  const char* address;
  bool refused;
};
constexpr Served SERVED[] = {
    {"8.8.8.8", false},  // the public address that redirects start from
    {"93.184.216.34", false},
    {"2606:4700::1111", false},
    {"100.64.0.1", true},
    {"198.18.0.1", true},
    {"192.0.2.1", true},
    {"198.51.100.1", true},
    {"203.0.113.1", true},
    {"192.0.0.1", true},
    {"169.254.169.254", true},
    {"10.0.0.1", true},
    {"::7f00:1", true},          // ::127.0.0.1, IPv4-compatible
    {"::ffff:0:7f00:1", true},   // ::ffff:0:127.0.0.1, IPv4-translated
    {"64:ff9b::7f00:1", true},   // NAT64 of 127.0.0.1
    {"64:ff9b::808:808", false},  // NAT64 of 8.8.8.8
    {"2002:7f00:1::", true},     // 6to4 of 127.0.0.1
    {"2001:0:4136:e378:8000:63bf:80ff:fffe", true},  // Teredo, client 127.0.0.1
    {"fec0::1", true},
    {"100::1", true},
    {"2001:db8::1", true},
};

constexpr const char* HOSTS =
    "127.0.0.1 localhost\n"
    "::1 localhost\n"
    "8.8.8.8 public.test\n"
    "2606:4700::1111 public6.test\n"
    "169.254.169.254 metadata.test\n"
    "64:ff9b::7f00:1 nat64.test\n"
    "100.64.0.1 shared.test\n";

// Lookups of names not in HOSTS go to 127.0.0.1 and get no answer; glibc
// gives up after 2 s.
constexpr const char* RESOLV_CONF = "nameserver 127.0.0.1\noptions timeout:2 attempts:1\n";

std::string run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return args[0] + " not found";
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return args[0] + " " + args[1] + " ... failed";
  return "";
}

// Puts `content` over `path` for this mount namespace only.
std::string bind_file(const char* path, std::string_view content) {
  char tmp[] = "/tmp/quorvant-netns-XXXXXX";
  const int fd = mkstemp(tmp);
  if (fd < 0) return "mkstemp failed";
  const bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  close(fd);
  const bool bound = written && mount(tmp, path, nullptr, MS_BIND, nullptr) == 0;
  const std::string why = std::strerror(errno);
  unlink(tmp);
  return bound ? "" : std::string("cannot bind a file over ") + path + ": " + why;
}

std::string enter_namespace() {
  if (geteuid() != 0) return "needs root to make a network namespace";
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("private mounts: ") + std::strerror(errno);
  }
  for (const char* path : {"/etc/hosts", "/etc/resolv.conf"}) {
    if (!std::filesystem::exists(path)) return std::string(path) + " is missing";
  }
  if (auto why = bind_file("/etc/hosts", HOSTS); !why.empty()) return why;
  if (auto why = bind_file("/etc/resolv.conf", RESOLV_CONF); !why.empty()) return why;
  if (auto why = run({"ip", "link", "set", "lo", "up"}); !why.empty()) return why;
  for (const auto& s : SERVED) {
    const std::string a = s.address;
    const bool v6 = a.find(':') != std::string::npos;
    if (auto why = run({"ip", v6 ? "-6" : "-4", "addr", "add", a + (v6 ? "/128" : "/32"), "dev", "lo"});
        !why.empty()) {
      return why;
    }
  }
  return "";
}

#define SKIP_WITHOUT_NAMESPACE() \
  if (!unavailable.empty()) GTEST_SKIP() << "network namespace unavailable: " << unavailable

std::string url(std::string_view address, unsigned short port, std::string_view target) {
  const bool v6 = address.find(':') != std::string_view::npos;
  return "http://" + (v6 ? "[" + std::string(address) + "]" : std::string(address)) + ":" + std::to_string(port) +
         std::string(target);
}

Reply route(const std::string& target) {
  if (target.starts_with("/redirect?to=")) return {302, "", {{"Location", target.substr(13)}}};
  if (target.starts_with("/slow")) return {200, "late", {}, std::chrono::milliseconds(1500)};
  return {200, "ok", {}};
}

class AddressRules : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_WITHOUT_NAMESPACE(); }
  std::optional<FetchResponse> get(CurlFetcher& f, const std::string& u) { return run_awaitable(f.get(u, 5)); }

  HttpServer server{route, "::"};
  CurlFetcher strict;
  CurlFetcher permissive{CurlFetcherOptions{.allow_private_network = true}};
};

TEST_F(AddressRules, EachServedAddressDirectlyAndAfterARedirect) {
  const auto port = server.port();
  for (std::size_t i = 0; i < std::size(SERVED); ++i) {
    const auto& s = SERVED[i];
    const std::string tag = std::to_string(i);
    // The address is served: what the guard lets through reaches the server.
    EXPECT_TRUE(get(permissive, url(s.address, port, "/served" + tag))) << s.address;
    EXPECT_EQ(server.hits("/served" + tag), 1) << s.address;

    EXPECT_EQ(get(strict, url(s.address, port, "/direct" + tag)).has_value(), !s.refused) << s.address;
    EXPECT_EQ(server.hits("/direct" + tag), s.refused ? 0 : 1) << s.address;

    const std::string hop = "/redirect?to=" + url(s.address, port, "/after" + tag);
    EXPECT_EQ(get(strict, url("8.8.8.8", port, hop)).has_value(), !s.refused) << s.address;
    EXPECT_EQ(server.hits(hop), 1) << s.address;
    EXPECT_EQ(server.hits("/after" + tag), s.refused ? 0 : 1) << s.address;
  }
}

TEST_F(AddressRules, NamesAndMappedFormsAreJudgedByTheAddressConnected) {
  const auto port = server.port();
  struct Case {
    std::string url;
    bool refused;
  } cases[] = {
      {url("public.test", port, "/n0"), false},
      {url("public6.test", port, "/n1"), false},
      {url("metadata.test", port, "/n2"), true},
      {url("nat64.test", port, "/n3"), true},
      {url("shared.test", port, "/n4"), true},
      {url("::ffff:127.0.0.1", port, "/n5"), true},  // reaches 127.0.0.1 on the dual-stack server
      {url("::ffff:8.8.8.8", port, "/n6"), false},
      {url("8.8.8.8", port, "/redirect?to=" + url("metadata.test", port, "/n7")), true},
      {url("8.8.8.8", port, "/redirect?to=" + url("::ffff:10.0.0.1", port, "/n8")), true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string target = "/n" + std::to_string(i);
    EXPECT_EQ(get(strict, c.url).has_value(), !c.refused) << c.url;
    EXPECT_EQ(server.hits(target), c.refused ? 0 : 1) << c.url;
    EXPECT_TRUE(get(permissive, c.url)) << "served: " << c.url;
  }
}

// The name server: reads every query on 127.0.0.1:53 and answers none.
class SilentNameServer {
 public:
  SilentNameServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{0, 100'000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    reader_ = std::thread([this] {
      char buf[1500];
      while (!stop_) {
        if (recv(fd_, buf, sizeof buf, 0) > 0) ++queries_;
      }
    });
  }
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;
  ~SilentNameServer() {
    stop_ = true;
    reader_.join();
    close(fd_);
  }
  [[nodiscard]] bool bound() const { return bound_; }
  [[nodiscard]] int queries() const { return queries_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread reader_;
};

std::size_t threads_of_this_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Wakes every 20 ms on the loop; the largest gap between wake-ups tells
// whether anything blocked the loop thread. Samples the thread count too.
struct LoopWatch {
  Clock::duration worst_gap{};
  std::size_t most_threads = 0;
  bool done = false;

  asio::awaitable<void> watch() {
    asio::steady_timer t(co_await asio::this_coro::executor);
    auto last = Clock::now();
    while (!done) {
      t.expires_after(std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
      const auto now = Clock::now();
      worst_gap = std::max(worst_gap, now - last);
      most_threads = std::max(most_threads, threads_of_this_process());
      last = now;
    }
  }
};

class Resolver : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_NAMESPACE();
    ASSERT_TRUE(names.bound()) << "cannot listen on 127.0.0.1:53";
  }

  // Waits until the process is back to `threads` threads (the resolver
  // threads left behind have ended); false after `limit`.
  static bool settles_to(std::size_t threads, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (threads_of_this_process() > threads) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  HttpServer server{route, "::"};
  SilentNameServer names;
  CurlFetcher fetcher;
};

// A lookup that never completes costs its own time bound and nothing else:
// the loop keeps running, and a slow page on another transfer still arrives.
TEST_F(Resolver, AStuckLookupCostsOnlyItsOwnTransfer) {
  const std::size_t baseline = threads_of_this_process();
  asio::io_context ctx;
  LoopWatch loop;
  std::optional<FetchResponse> stuck{FetchResponse{}}, slow;
  Clock::duration stuck_took{};
  int finished = 0;
  auto finish = [&] {
    if (++finished == 2) loop.done = true;
  };
  asio::co_spawn(ctx, loop.watch(), asio::detached);
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    const auto start = Clock::now();
    stuck = co_await fetcher.get(url("stuck.test", server.port(), "/never"), 1);
    stuck_took = Clock::now() - start;
    finish();
  }, asio::detached);
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    slow = co_await fetcher.get(url("8.8.8.8", server.port(), "/slow"), 5);
    finish();
  }, asio::detached);
  ctx.run();

  EXPECT_FALSE(stuck);
  EXPECT_GE(stuck_took, std::chrono::milliseconds(900));
  EXPECT_LT(stuck_took, std::chrono::milliseconds(1500)) << "its own bound, not the resolver's 2 s";
  ASSERT_TRUE(slow) << "the other transfer's page";
  EXPECT_EQ(slow->body, "late");
  EXPECT_LT(loop.worst_gap, std::chrono::milliseconds(300)) << "the loop thread was blocked";
  EXPECT_GE(names.queries(), 1) << "the lookup reached the name server";
  EXPECT_EQ(server.hits("/never"), 0);
  EXPECT_TRUE(settles_to(baseline, std::chrono::seconds(5))) << "the resolver thread left behind ends";
}

// Many stuck lookups at once: resolver threads never exceed the bound, the
// lookups beyond it fail at once, every transfer keeps its time bound, and
// once the threads left behind have ended, lookups work again.
TEST_F(Resolver, ThreadsLeftBehindAreBoundedAndEnd) {
  const std::size_t baseline = threads_of_this_process();
  constexpr std::size_t LOOKUPS = quorvant::commerce::detail::MAX_RESOLVER_THREADS + 16;
  asio::io_context ctx;
  LoopWatch loop;
  std::size_t finished = 0, failed = 0;
  Clock::duration slowest{};
  asio::co_spawn(ctx, loop.watch(), asio::detached);
  for (std::size_t i = 0; i < LOOKUPS; ++i) {
    asio::co_spawn(ctx, [&, i]() -> asio::awaitable<void> {
      const auto start = Clock::now();
      const auto r = co_await fetcher.get(url("stuck" + std::to_string(i) + ".test", server.port(), "/x"), 1);
      slowest = std::max(slowest, Clock::now() - start);
      failed += r ? 0 : 1;
      if (++finished == LOOKUPS) loop.done = true;
    }, asio::detached);
  }
  ctx.run();

  EXPECT_EQ(failed, LOOKUPS);
  EXPECT_LT(slowest, std::chrono::milliseconds(1500));
  EXPECT_LT(loop.worst_gap, std::chrono::milliseconds(300)) << "the loop thread was blocked";
  EXPECT_GT(loop.most_threads, baseline + quorvant::commerce::detail::MAX_RESOLVER_THREADS / 2)
      << "the lookups ran in resolver threads";
  EXPECT_LE(loop.most_threads, baseline + quorvant::commerce::detail::MAX_RESOLVER_THREADS);
  EXPECT_TRUE(settles_to(baseline, std::chrono::seconds(6))) << "the threads left behind end";

  // Lookups on the same io_context work again once they have.
  std::optional<FetchResponse> again;
  ctx.restart();
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    again = co_await fetcher.get(url("public.test", server.port(), "/again"), 5);
  }, asio::detached);
  ctx.run();
  EXPECT_TRUE(again);
}

}  // namespace

int main(int argc, char** argv) {
  const bool listing = std::any_of(argv + 1, argv + argc, [](const char* a) {
    return std::string_view(a).starts_with("--gtest_list_tests");
  });
  // The namespace is made before any thread starts; listing tests needs none.
  if (!listing) unavailable = enter_namespace();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
