// Bookkeeping of libcurl's resolver threads on one io_context. Transfers are
// set to leave a stuck lookup behind (CURLOPT_QUICK_EXIT) instead of making
// the loop thread wait for it; this keeps the number of such threads bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace quorvant::commerce::detail {

/// Most resolver threads one io_context may have alive (lookups under way
/// and lookups left behind by ended transfers); a name lookup beyond it
/// fails at once, as a name that does not resolve.
inline constexpr std::size_t MAX_RESOLVER_THREADS = 64;

/// libcurl's threaded resolver wakes its transfer through a socket pair whose
/// writing end the resolver thread holds until it ends (it closes that end
/// itself when the transfer no longer waits for it). A duplicate of the
/// reading end, kept here, sees the hang-up when the thread is done, whoever
/// closed the original: each duplicate still without a hang-up is one thread
/// alive. Nothing is ever read from the duplicates, so libcurl's wake-ups are
/// untouched. Not thread-safe: used from the io_context's thread.
class ResolverThreads {
 public:
  ResolverThreads() = default;
  ResolverThreads(const ResolverThreads&) = delete;
  ResolverThreads& operator=(const ResolverThreads&) = delete;
  ~ResolverThreads() {
    for (int fd : fds_) ::close(fd);
  }

  /// True for a socket curl asks to watch that is not a connection: the
  /// resolver's wake-up socket.
  static bool is_resolver_socket(int s) noexcept {
    int domain = 0;
    socklen_t len = sizeof domain;
    return ::getsockopt(s, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX;
  }

  /// Starts following the thread behind resolver socket `s`.
  void follow(int s) {
    const int fd = ::fcntl(s, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) fds_.push_back(fd);
  }

  /// Resolver threads alive; forgets the ended ones.
  std::size_t alive() {
    std::erase_if(fds_, [](int fd) {
      pollfd p{fd, POLLRDHUP, 0};
      const bool ended = ::poll(&p, 1, 0) != 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
      if (ended) ::close(fd);
      return ended;
    });
    return fds_.size();
  }

 private:
  std::vector<int> fds_;
};

}  // namespace quorvant::commerce::detail
