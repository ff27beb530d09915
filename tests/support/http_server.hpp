// A small HTTP/1.1 server (on 127.0.0.1 unless told otherwise; "::" listens
// on every local address, IPv4 ones too) for fetch tests and benchmarks: Beast,
// asynchronous, keep-alive, a large listen backlog, run on its own thread.
// Each request is answered by a handler (status, headers, body, delay); the
// server counts requests per target and the peak number answered at once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

namespace quorvant::testing {

// What a handler returns for one request; the defaults give an empty 200 sent without delay. If a
// header name occurs twice, the last one wins, because write() sets headers and does not append
// them.
struct Reply {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Content-Type", "text/html"}
  std::chrono::milliseconds delay{0};
};

// One thread runs all sessions and the handler, so session state needs no locks. The counters are
// atomic or behind the mutex because other threads read them. A handler that blocks holds up every
// connection; use Reply::delay for slow answers, since it waits on a timer.
class HttpServer {
 public:
  using Handler = std::function<Reply(const std::string& target)>;

  explicit HttpServer(Handler handler, const std::string& address = "127.0.0.1")
      : handler_(std::move(handler)), acceptor_(ioc_) {
    namespace ip = boost::asio::ip;
    // Port 0 lets the system pick a free port, which is read back after the bind, so servers in
    // parallel tests do not collide.
    const ip::tcp::endpoint ep(ip::make_address(address), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
    if (ep.address().is_v6()) acceptor_.set_option(ip::v6_only(false));
    acceptor_.bind(ep);
    acceptor_.listen(4096);
    port_ = acceptor_.local_endpoint().port();
    // The first accept has to be pending before the thread starts, as run() returns at once when
    // there is no work.
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // A running handler finishes before join() returns, so a handler that blocks forever hangs here.
  // Replies still waiting for their delay are not sent.
  ~HttpServer() {
    ioc_.stop();
    thread_.join();
  }

  /// "http://127.0.0.1:PORT" followed by `target`.
  [[nodiscard]] std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
  }
  [[nodiscard]] unsigned short port() const { return port_; }
  /// Requests seen for `target` so far.
  [[nodiscard]] int hits(const std::string& target) const {
    const std::lock_guard lock(mutex_);
    const auto it = hits_.find(target);
    return it == hits_.end() ? 0 : it->second;
  }
  [[nodiscard]] int total_hits() const { return total_.load(); }
  /// Largest number of requests being answered (read, not yet written) at once.
  [[nodiscard]] int peak_in_flight() const { return peak_.load(); }
  // Falls only once the write has completed, so a client may already hold the whole reply while
  // its request is still counted here.
  [[nodiscard]] int in_flight() const { return in_flight_.load(); }
  /// Connections accepted so far.
  [[nodiscard]] int connections() const { return connections_.load(); }

 private:
  // One connection, cycling through read, answer and write. The pending operation's callback owns
  // the Session through `self`; when a step starts no new operation, the last owner goes away and
  // the socket closes.
  struct Session : std::enable_shared_from_this<Session> {
    Session(HttpServer& s, boost::asio::ip::tcp::socket sock)
        : server(s), stream(std::move(sock)), timer(stream.get_executor()) {}

    void read() {
      // Fields of the previous request must not mix with the next one. The buffer is kept, as it
      // may already hold bytes of the following request.
      request = {};
      boost::beast::http::async_read(stream, buffer, request,
                                     [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
                                       if (!ec) self->answer();
                                     });
    }

    void answer() {
      const std::string target(request.target());
      server.count(target);
      reply = server.handler_(target);
      timer.expires_after(reply.delay);
      timer.async_wait([self = shared_from_this()](boost::beast::error_code) { self->write(); });
    }

    void write() {
      namespace http = boost::beast::http;
      response = {};
      response.result(reply.status);
      response.version(11);
      for (const auto& [k, v] : reply.headers) response.set(k, v);
      response.body() = std::move(reply.body);
      response.keep_alive(request.keep_alive());
      // Needs the final body, since it derives Content-Length from it; on a kept-alive connection
      // the client finds the end of the reply by that length.
      response.prepare_payload();
      http::async_write(stream, response, [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
        // Runs for failed writes too, so that it balances the increment in count().
        --self->server.in_flight_;
        if (!ec && self->response.keep_alive()) self->read();
      });
    }

    HttpServer& server;
    boost::beast::tcp_stream stream;
    boost::asio::steady_timer timer;
    boost::beast::flat_buffer buffer;
    boost::beast::http::request<boost::beast::http::string_body> request;
    boost::beast::http::response<boost::beast::http::string_body> response;
    Reply reply;
  };

  void count(const std::string& target) {
    {
      const std::lock_guard lock(mutex_);
      ++hits_[target];
    }
    ++total_;
    const int now = ++in_flight_;
    int peak = peak_.load();
    // A failed exchange reloads `peak`, so the loop ends once the stored value is at least `now`.
    // With a peak of 2, a third request stores 3; a later `now` of 1 changes nothing.
    while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
    }
  }

  void accept() {
    acceptor_.async_accept([this](boost::beast::error_code ec, boost::asio::ip::tcp::socket sock) {
      if (!ec) {
        ++connections_;
        sock.set_option(boost::asio::ip::tcp::no_delay(true));
        std::make_shared<Session>(*this, std::move(sock))->read();
      }
      // Renewed after an error as well; without it the server would take no further connections.
      accept();
    });
  }

  Handler handler_;
  // Declared before the acceptor, which is built from it and must be destroyed first.
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, int> hits_;
  std::atomic<int> total_{0};
  std::atomic<int> connections_{0};
  std::atomic<int> in_flight_{0};
  std::atomic<int> peak_{0};
};

}  // namespace quorvant::testing
