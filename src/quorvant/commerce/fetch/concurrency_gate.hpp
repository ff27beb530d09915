// The concurrency gate of a batch fetch (ConcurrencyGate): at most `limit`
// holders at once, waiters served in arrival order, a cancelled waiter takes
// nothing. ScraplingDestinationFetcher::fetch_one takes a slot of one.
#pragma once

#include <cstddef>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace quorvant::commerce {

/// A counting gate on the executor of one batch (the host's semaphore).
/// Entering sends a token into a channel whose buffer holds `limit` tokens, so
/// an entrant waits exactly while `limit` slots are taken; leaving takes one
/// token out, which admits the oldest waiter. Cancelling a waiting entrant
/// withdraws its send, so no slot leaks. Not thread-safe: use it from the
/// thread that runs its executor. Not copyable or movable: slots point to it.
class ConcurrencyGate {
 public:
  /// A held slot; leaving its scope (return, exception, cancellation) frees it.
  class Slot {
   public:
    Slot() = default;
    explicit Slot(ConcurrencyGate* gate) noexcept : gate_(gate) {}
    Slot(Slot&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        reset();
        gate_ = std::exchange(other.gate_, nullptr);
      }
      return *this;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { reset(); }

    /// Frees the slot now (once); later calls do nothing.
    void reset() noexcept {
      if (gate_ != nullptr) std::exchange(gate_, nullptr)->leave();
    }

   private:
    ConcurrencyGate* gate_ = nullptr;
  };

  /// A gate of `limit` slots (a limit of 0 admits nobody).
  ConcurrencyGate(const boost::asio::any_io_executor& ex, std::size_t limit) : tokens_(ex, limit), limit_(limit) {}
  ConcurrencyGate(const ConcurrencyGate&) = delete;
  ConcurrencyGate& operator=(const ConcurrencyGate&) = delete;

  /// Waits for a free slot and returns it; throws operation_aborted when the
  /// awaiting coroutine is cancelled while waiting (no slot taken then).
  [[nodiscard]] boost::asio::awaitable<Slot> enter() {
    if (!tokens_.try_send(boost::system::error_code{})) {
      co_await tokens_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    }
    ++held_;
    co_return Slot(this);
  }

  /// Number of slots held right now.
  [[nodiscard]] std::size_t held() const noexcept { return held_; }
  /// The number of slots.
  [[nodiscard]] std::size_t limit() const noexcept { return limit_; }

 private:
  void leave() noexcept {
    --held_;
    tokens_.try_receive([](boost::system::error_code) {});
  }

  boost::asio::experimental::channel<void(boost::system::error_code)> tokens_;
  std::size_t limit_;
  std::size_t held_ = 0;
};

}  // namespace quorvant::commerce
