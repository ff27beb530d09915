// libcurl's multi-socket interface on an io_context. Each io_context gets one
// CurlService holding a multi handle per address policy (private network
// allowed or not), so that a connection cached by one policy never serves the
// other; curl tells a multi which sockets to watch (socket callback) and when
// to wake it (timer callback). Curl owns its sockets: Asio only assigns and
// releases them, never closes one, because libcurl closes failed connection
// attempts behind our back.
#include "quorvant/commerce/fetch/curl_fetcher.hpp"

#include <sys/mman.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <curl/curl.h>

#include "quorvant/commerce/fetch/resolver_threads.hpp"
#include "quorvant/platform/charset.hpp"

namespace quorvant::commerce {

namespace asio = boost::asio;

namespace {

constexpr const char* USER_AGENT =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36";
constexpr std::array REQUEST_HEADERS = {
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
    "Accept-Language: en-US,en;q=0.9",
};
constexpr const char* PROTOCOLS = "http,https";
// libcurl's receive buffer: a large page arrives in a few reads, each with
// one write callback and one readiness check, where the default 16 KiB takes
// about 27 of each for a 435 KB page.
constexpr long RECEIVE_BUFFER_BYTES = 256L * 1024;

void init_libcurl_once() {
  // curl_global_init is not thread-safe; a function-local static is.
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)result;
}

class Multi;

// One transfer: its easy handle, the body so far and the suspended get() that
// awaits it. Owned by that coroutine's frame.
struct Transfer {
  using Waiter = asio::any_completion_handler<void()>;

  Transfer(Multi& m, asio::io_context& context) : multi(&m), ioc(&context) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  // The transfer ended: resumes the waiting get() at once. Only called after
  // curl_multi_socket_action has returned, so the resumed coroutine may call
  // into curl again; the next request then leaves without a trip through the
  // io_context's queue.
  void finish(CURLcode code) {
    result = code;
    if (auto w = take_waiter()) std::move(*w)();
  }

  // The waiting get() was cancelled: the transfer is dropped and the get()
  // resumes from the queue (cancellation may be requested from anywhere).
  void abandon();

  std::optional<Waiter> take_waiter() {
    if (!waiter) return std::nullopt;
    if (cancel_slot.is_connected()) cancel_slot.clear();
    std::optional<Waiter> w(std::move(*waiter));
    waiter.reset();
    return w;
  }

  Multi* multi;
  asio::io_context* ioc;
  CURL* easy = nullptr;
  std::string body;
  bool truncated = false;
  bool refused_address = false;  // a connection was refused by the address policy
  bool attached = false;
  std::optional<CURLcode> result;
  std::optional<Waiter> waiter;
  asio::cancellation_slot cancel_slot;
};

// A socket curl asked us to watch.
struct SocketWatch {
  SocketWatch(asio::io_context& ioc, curl_socket_t s) : desc(ioc), fd(s) {}
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;
  ~SocketWatch() { release(); }
  void release() noexcept {
    active = false;
    if (desc.is_open()) (void)desc.release();
  }

  asio::posix::stream_descriptor desc;
  curl_socket_t fd;
  int want = 0;
  bool reading = false;
  bool writing = false;
  bool active = true;
};

// Easy handles kept for reuse once their transfer ended (reset first).
constexpr std::size_t MAX_IDLE_EASY_HANDLES = 64;

// One multi handle on an io_context, for transfers of one address policy.
class Multi {
 public:
  using Clock = asio::steady_timer::clock_type;

  Multi(asio::io_context& ioc, bool allow_private, detail::ResolverThreads& resolvers)
      : ioc_(ioc), timer_(ioc), allow_private_network_(allow_private), resolvers_(resolvers) {
    multi_ = curl_multi_init();
    if (multi_ != nullptr) {
      curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::on_socket);
      curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
      curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::on_timer);
      curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    }
    for (const char* h : REQUEST_HEADERS) {
      curl_slist* next = curl_slist_append(headers_, h);
      if (next == nullptr) {
        headers_ok_ = false;
        break;
      }
      headers_ = next;
    }
  }
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;
  ~Multi() {
    shutdown();
    curl_slist_free_all(headers_);
  }

  asio::io_context& io_context() noexcept { return ioc_; }
  [[nodiscard]] bool allow_private_network() const noexcept { return allow_private_network_; }
  [[nodiscard]] detail::ResolverThreads& resolvers() noexcept { return resolvers_; }
  // The request headers, shared by every transfer (nullptr if they could not
  // be built).
  [[nodiscard]] curl_slist* headers() const noexcept { return headers_ok_ ? headers_ : nullptr; }

  [[nodiscard]] bool has_idle_easy() const noexcept { return !idle_easy_.empty(); }

  // A fresh or reset easy handle, or nullptr.
  CURL* acquire_easy() {
    if (idle_easy_.empty()) return curl_easy_init();
    CURL* e = idle_easy_.back();
    idle_easy_.pop_back();
    return e;
  }

  // Takes back the handle of a detached transfer.
  void release_easy(CURL* e) noexcept {
    if (stopped_ || idle_easy_.size() >= MAX_IDLE_EASY_HANDLES) {
      curl_easy_cleanup(e);
      return;
    }
    curl_easy_reset(e);
    idle_easy_.push_back(e);
  }

  // Adds the transfer and drives curl at once, so that a request on a cached
  // connection leaves now rather than after everything else that is ready.
  bool start(Transfer& t) {
    if (stopped_ || multi_ == nullptr) return false;
    adding_ = true;
    const CURLMcode added = curl_multi_add_handle(multi_, t.easy);
    adding_ = false;
    if (added != CURLM_OK) return false;
    t.attached = true;
    transfers_.insert(&t);
    act(CURL_SOCKET_TIMEOUT, 0);
    return true;
  }

  void detach(Transfer& t) noexcept {
    if (!t.attached) return;
    t.attached = false;
    transfers_.erase(&t);
    if (multi_ != nullptr) curl_multi_remove_handle(multi_, t.easy);
  }

  void shutdown() {
    if (stopped_) return;
    stopped_ = true;
    std::vector<Transfer*> waiting(transfers_.begin(), transfers_.end());
    for (Transfer* t : transfers_) {
      t->attached = false;
      curl_multi_remove_handle(multi_, t->easy);
    }
    transfers_.clear();
    // A suspended get() is owned by its waiter, which its Transfer holds:
    // destroying the waiter destroys that coroutine (and the Transfer), as
    // the io_context does with the handlers it still queues.
    for (Transfer* t : waiting) {
      if (auto w = t->take_waiter()) w.reset();
    }
    // Deregister every socket while its descriptor is still open; the multi
    // cleanup below then closes curl's sockets itself.
    for (auto& entry : sockets_) entry.second->release();
    sockets_.clear();
    timer_.cancel();
    for (CURL* e : idle_easy_) curl_easy_cleanup(e);
    idle_easy_.clear();
    if (multi_ != nullptr) curl_multi_cleanup(std::exchange(multi_, nullptr));
  }

 private:
  static int on_socket(CURL* /*easy*/, curl_socket_t s, int what, void* userp, void* socketp) {
    auto* self = static_cast<Multi*>(userp);
    if (self->stopped_) return 0;
    if (what == CURL_POLL_REMOVE) {
      self->forget(s);
      return 0;
    }
    auto it = self->sockets_.find(s);
    if (it != self->sockets_.end() && it->second.get() != socketp) {
      // Curl closed this descriptor number without telling us and opened a
      // new socket under it: drop the stale watch first.
      self->forget(s);
      it = self->sockets_.end();
    }
    if (it == self->sockets_.end()) {
      if (detail::ResolverThreads::is_resolver_socket(s)) self->resolvers_.follow(s);
      auto w = std::make_shared<SocketWatch>(self->ioc_, s);
      boost::system::error_code ec;
      w->desc.assign(s, ec);
      if (ec) return -1;
      curl_multi_assign(self->multi_, s, w.get());
      it = self->sockets_.emplace(s, std::move(w)).first;
    }
    it->second->want = what;
    self->arm(it->second);
    return 0;
  }

  // Curl's wish for a wake-up. Never drives curl from inside its own callback:
  // "now" becomes one posted call (or the drive that start() does next); a
  // later time only moves the Asio timer when it must fire sooner, so the
  // frequent small pushes of curl's deadline cost no timer update.
  static int on_timer(CURLM* /*multi*/, long timeout_ms, void* userp) {
    auto* self = static_cast<Multi*>(userp);
    if (self->stopped_) return 0;
    if (timeout_ms < 0) {
      self->wanted_.reset();
      self->disarm();
      return 0;
    }
    const auto now = Clock::now();
    self->wanted_ = now + std::chrono::milliseconds(timeout_ms);
    if (timeout_ms == 0) {
      if (!self->adding_ && !self->kick_posted_) {
        self->kick_posted_ = true;
        asio::post(self->ioc_, [self] {
          self->kick_posted_ = false;
          if (!self->stopped_ && self->due()) self->act(CURL_SOCKET_TIMEOUT, 0);
        });
      }
      return 0;
    }
    if (!self->armed_ || self->armed_at_ > *self->wanted_) self->arm_timer(*self->wanted_);
    return 0;
  }

  [[nodiscard]] bool due() const { return wanted_ && *wanted_ <= Clock::now(); }

  void arm_timer(Clock::time_point at) {
    armed_ = true;
    armed_at_ = at;
    const std::uint64_t generation = ++timer_generation_;
    timer_.expires_at(at);
    timer_.async_wait([this, generation](const boost::system::error_code& ec) {
      if (ec || stopped_ || generation != timer_generation_) return;
      armed_ = false;
      if (!wanted_) return;
      if (due()) {
        act(CURL_SOCKET_TIMEOUT, 0);
      } else {
        arm_timer(*wanted_);
      }
    });
  }

  void disarm() {
    if (!armed_) return;
    armed_ = false;
    ++timer_generation_;
    timer_.cancel();
  }

  void forget(curl_socket_t s) {
    auto it = sockets_.find(s);
    if (it == sockets_.end()) return;
    it->second->release();
    sockets_.erase(it);
  }

  void arm(const std::shared_ptr<SocketWatch>& w) {
    if (!w->active || stopped_) return;
    if ((w->want & CURL_POLL_IN) != 0 && !w->reading) {
      w->reading = true;
      w->desc.async_wait(asio::posix::descriptor_base::wait_read,
                         [this, w](const boost::system::error_code& ec) {
                           w->reading = false;
                           ready(w, ec, CURL_POLL_IN, CURL_CSELECT_IN);
                         });
    }
    if ((w->want & CURL_POLL_OUT) != 0 && !w->writing) {
      w->writing = true;
      w->desc.async_wait(asio::posix::descriptor_base::wait_write,
                         [this, w](const boost::system::error_code& ec) {
                           w->writing = false;
                           ready(w, ec, CURL_POLL_OUT, CURL_CSELECT_OUT);
                         });
    }
  }

  void ready(const std::shared_ptr<SocketWatch>& w, const boost::system::error_code& ec, int direction,
             int select) {
    if (!w->active || stopped_ || ec == asio::error::operation_aborted) return;
    if ((w->want & direction) == 0) return;
    act(w->fd, ec ? CURL_CSELECT_ERR : select);
    // After an error curl drops or re-registers the socket itself.
    if (!ec) arm(w);
  }

  void act(curl_socket_t s, int select) {
    int running = 0;
    curl_multi_socket_action(multi_, s, select, &running);
    collect_finished();
  }

  void collect_finished() {
    std::vector<std::pair<Transfer*, CURLcode>> done;
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &t);
      if (t != nullptr) done.emplace_back(t, m->data.result);
    }
    for (auto& [t, code] : done) {
      detach(*t);
      t->finish(code);
    }
  }

  asio::io_context& ioc_;
  asio::steady_timer timer_;
  bool allow_private_network_;
  detail::ResolverThreads& resolvers_;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  bool headers_ok_ = true;
  bool stopped_ = false;
  bool adding_ = false;
  bool kick_posted_ = false;
  bool armed_ = false;
  Clock::time_point armed_at_{};
  std::optional<Clock::time_point> wanted_;
  std::uint64_t timer_generation_ = 0;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
  std::unordered_set<Transfer*> transfers_;
  std::vector<CURL*> idle_easy_;
};

class CurlService final : public asio::execution_context::service {
 public:
  using key_type = CurlService;
  static inline asio::execution_context::id id;

  explicit CurlService(asio::io_context& ioc) : asio::execution_context::service(ioc), ioc_(ioc) {
    // Creating a descriptor and a timer registers Asio's services for them
    // before this one, so that they are shut down and destroyed after us and
    // the multis (made later, on first use) still find them.
    { asio::posix::stream_descriptor registers_service(ioc); }
    { asio::steady_timer registers_service(ioc); }
    init_libcurl_once();
  }
  CurlService(const CurlService&) = delete;
  CurlService& operator=(const CurlService&) = delete;
  ~CurlService() override { shutdown(); }

  // The multi of the address policy, made on first use.
  Multi& multi(bool allow_private) {
    auto& m = multis_[allow_private ? 1 : 0];
    if (!m) m = std::make_unique<Multi>(ioc_, allow_private, resolvers_);
    return *m;
  }

  void shutdown() override {
    for (auto& m : multis_) {
      if (m) m->shutdown();
    }
  }

 private:
  asio::io_context& ioc_;
  detail::ResolverThreads resolvers_;  // outlives the multis
  std::array<std::unique_ptr<Multi>, 2> multis_;
};

Transfer::~Transfer() {
  multi->detach(*this);
  if (easy != nullptr) multi->release_easy(easy);
}

void Transfer::abandon() {
  multi->detach(*this);
  if (auto w = take_waiter()) asio::post(*ioc, [h = std::move(*w)]() mutable { std::move(h)(); });
}

// Whether the page at `page` (page-aligned) is mapped in memory.
bool resident(std::uintptr_t page) noexcept {
  unsigned char state = 0;
  return ::mincore(reinterpret_cast<void*>(page), 4096, &state) == 0 && (state & 1U) != 0;
}

// A large body buffer in fresh memory: one call maps all of its pages,
// which costs far less than a page fault per 4 KiB while the body is copied
// in. A buffer that the heap hands out again is mapped already (its first
// and last pages are): walking its pages once more would only cost, so it is
// left alone. Best effort: on failure the pages fault in as usual.
void prefault(char* data, std::size_t size) noexcept {
  constexpr std::uintptr_t PAGE = 4096;
  if (size < 16 * PAGE) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + PAGE - 1) & ~(PAGE - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(PAGE - 1);
  if (end <= begin || (resident(begin) && resident(end - PAGE))) return;
#ifdef MADV_POPULATE_WRITE
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#endif
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::size_t len = size * count;
  if (t->body.empty()) {
    // One allocation for the whole body when the server says its length (a
    // compressed body may still grow past it); never more than the cap.
    curl_off_t declared = -1;
    if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK && declared > 0) {
      t->body.reserve(std::min(static_cast<std::size_t>(declared), CurlFetcher::MAX_BODY_BYTES));
      prefault(t->body.data(), t->body.capacity());
    }
  }
  const std::size_t room = CurlFetcher::MAX_BODY_BYTES - t->body.size();
  if (len > room) {
    // Returning short makes curl stop; the kept prefix still counts as a page.
    t->body.append(data, room);
    t->truncated = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

std::optional<asio::ip::address> address_of(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
    asio::ip::address_v4::bytes_type b{};
    std::memcpy(b.data(), &in.sin_addr, b.size());
    return asio::ip::address(asio::ip::address_v4(b));
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    asio::ip::address_v6::bytes_type b{};
    std::memcpy(b.data(), &in6.sin6_addr, b.size());
    return asio::ip::address(asio::ip::address_v6(b));
  }
  return std::nullopt;
}

// Sees the resolved address of every connection attempt, redirects included.
curl_socket_t on_open_socket(void* clientp, curlsocktype purpose, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  if (!t->multi->allow_private_network()) {
    const auto a = address_of(&addr->addr);
    if (!a || detail::is_refused_address(*a)) {
      t->refused_address = true;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// Whether the host of `url` is an IP address, which libcurl uses without a lookup.
bool host_is_address(const char* url) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  char* host = nullptr;
  bool address = false;
  if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    std::string_view h(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    boost::system::error_code ec;
    (void)asio::ip::make_address(h, ec);
    address = !ec;
  }
  curl_free(host);
  curl_url_cleanup(u);
  return address;
}

// Before each name lookup (redirects included): refused while the io_context
// has as many resolver threads alive as it may.
int on_resolver_start(void* /*resolver*/, void* /*reserved*/, void* clientp) {
  auto* t = static_cast<Transfer*>(clientp);
  char* url = nullptr;
  if (curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr && host_is_address(url)) {
    return 0;
  }
  return t->multi->resolvers().alive() < detail::MAX_RESOLVER_THREADS ? 0 : 1;
}

// Sets every option of a transfer on its handle `e`; false when libcurl
// refuses one.
bool set_options(CURL* e, Transfer& t, const std::string& url, int timeout) {
  const long timeout_ms = timeout >= 1 ? static_cast<long>(timeout) * 1000 : 1;
  bool ok = true;
  auto set = [&ok](CURLcode c) { ok = ok && c == CURLE_OK; };
  set(curl_easy_setopt(e, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(e, CURLOPT_PRIVATE, &t));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e, CURLOPT_VERBOSE, 0L));
  set(curl_easy_setopt(e, CURLOPT_NOPROGRESS, 1L));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &t));
  set(curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket));
  set(curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t));
  // A transfer that ends during a name lookup leaves the resolver thread to
  // finish on its own instead of making the loop thread wait for it.
  set(curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L));
  set(curl_easy_setopt(e, CURLOPT_RESOLVER_START_FUNCTION, &on_resolver_start));
  set(curl_easy_setopt(e, CURLOPT_RESOLVER_START_DATA, &t));
  set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms));
  set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(e, CURLOPT_MAXREDIRS, CurlFetcher::MAX_REDIRECTS));
  set(curl_easy_setopt(e, CURLOPT_AUTOREFERER, 1L));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, PROTOCOLS));
  set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, PROTOCOLS));
  set(curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, ""));
  set(curl_easy_setopt(e, CURLOPT_USERAGENT, USER_AGENT));
  set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.multi->headers()));
  // An empty proxy keeps curl from reading proxy settings from the environment.
  set(curl_easy_setopt(e, CURLOPT_PROXY, ""));
  set(curl_easy_setopt(e, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER_BYTES));
  return ok;
}

// Gives the transfer a handle with its options set. A reused handle may
// refuse an option that a fresh one takes (libcurl keeps the receive buffer
// of a transfer that failed on a refused redirect and then refuses a new
// buffer size): such a handle is dropped, never handed back for reuse, and
// the transfer gets a fresh one.
bool configure(Transfer& t, const std::string& url, int timeout) {
  if (t.multi->headers() == nullptr) return false;
  const bool reused = t.multi->has_idle_easy();
  auto take = [&](CURL* e) {
    t.easy = e;
    if (e != nullptr && set_options(e, t, url, timeout)) return true;
    if (e != nullptr) curl_easy_cleanup(e);
    t.easy = nullptr;
    return false;
  };
  return take(t.multi->acquire_easy()) || (reused && take(curl_easy_init()));
}

asio::io_context& io_context_of(const asio::any_io_executor& ex) {
  if (const auto* plain = ex.target<asio::io_context::executor_type>()) return plain->context();
  if (const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->get_inner_executor().context();
  }
  throw std::invalid_argument("CurlFetcher needs an io_context executor");
}

}  // namespace


CurlFetcher::CurlFetcher(CurlFetcherOptions options) : options_(options) { init_libcurl_once(); }

asio::awaitable<std::optional<FetchResponse>> CurlFetcher::get(std::string url, int timeout) {
  co_return (co_await fetch(std::move(url), timeout)).first;
}

asio::awaitable<std::pair<std::optional<FetchResponse>, FetchOutcome>> CurlFetcher::fetch(std::string url,
                                                                                        int timeout) {
  using Kind = FetchOutcome::Kind;
  const auto ex = co_await asio::this_coro::executor;
  auto& multi = asio::use_service<CurlService>(io_context_of(ex)).multi(options_.allow_private_network);

  auto t = std::make_unique<Transfer>(multi, multi.io_context());
  if (!configure(*t, url, timeout) || !multi.start(*t)) {
    co_return std::pair{std::nullopt, FetchOutcome{Kind::FAILED, 0, "the transfer could not be set up"}};
  }
  if (!t->result) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [tp = t.get()](auto handler) {
          // The type-erased handler puts its own cancellation state on the
          // caller's slot; ours goes on the slot it exposes.
          tp->waiter.emplace(std::move(handler));
          tp->cancel_slot = tp->waiter->get_cancellation_slot();
          if (tp->cancel_slot.is_connected()) {
            tp->cancel_slot.assign([tp](asio::cancellation_type) { tp->abandon(); });
          }
        },
        asio::use_awaitable);
  }
  if (!t->result) throw boost::system::system_error(asio::error::operation_aborted);

  const CURLcode code = *t->result;
  FetchOutcome outcome;
  (void)curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &outcome.http_status);
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t->truncated)) {
    if (code == CURLE_COULDNT_CONNECT && t->refused_address) {
      outcome.kind = Kind::REFUSED_ADDRESS;
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
      outcome.kind = Kind::TIMED_OUT;
    } else if (code == CURLE_COULDNT_RESOLVE_HOST) {
      outcome.kind = Kind::NAME_NOT_RESOLVED;
    } else {
      outcome.detail = curl_easy_strerror(code);
    }
    co_return std::pair{std::nullopt, std::move(outcome)};
  }
  outcome.kind = t->truncated ? Kind::CUT_AT_CAP : outcome.http_status >= 400 ? Kind::HTTP_STATUS : Kind::OBTAINED;
  FetchResponse response{std::move(t->body), std::nullopt};
  char* content_type = nullptr;
  if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type != nullptr) {
    response.charset = platform::charset::content_type_charset(content_type);
  }
  co_return std::pair{std::optional<FetchResponse>(std::move(response)), std::move(outcome)};
}

}  // namespace quorvant::commerce
