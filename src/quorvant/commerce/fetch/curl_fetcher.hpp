// The default AsyncFetcher: libcurl's multi-socket interface driven by the
// caller's io_context (no thread per request, nothing blocks the loop).
// Neighbours: destination_fetcher.hpp (the seam and the binding).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "quorvant/commerce/fetch/address_policy.hpp"
#include "quorvant/commerce/fetch/destination_fetcher.hpp"

namespace quorvant::commerce {

/// How one fetch ended, for reports of why a page was not obtained.
struct FetchOutcome {
  enum class Kind {
    OBTAINED,           ///< a body came back (any status below 400)
    HTTP_STATUS,        ///< the final response had status 400 or more (its body is still given)
    CUT_AT_CAP,         ///< the body was cut at CurlFetcher::MAX_BODY_BYTES (the kept part is given)
    REFUSED_ADDRESS,    ///< every address of the host (or of a redirect) was refused by the address policy
    TIMED_OUT,          ///< the time bound ran out
    NAME_NOT_RESOLVED,  ///< the host name did not resolve
    FAILED,             ///< any other failure; `detail` is libcurl's description
  };
  Kind kind = Kind::FAILED;
  /// The final HTTP status, 0 when no response came.
  long http_status = 0;
  /// libcurl's description of a failure, else empty.
  std::string detail;
};

/// Options of a CurlFetcher.
struct CurlFetcherOptions {
  /// Allow connections to the addresses of detail::is_refused_address
  /// (loopback, private, link-local, multicast, documentation, ...; refused
  /// by default; tests and local archives).
  bool allow_private_network = false;
};

/// Fetches pages with libcurl: http and https only (redirects too), at most
/// MAX_REDIRECTS redirects, compressed transfer, browser-like headers, the
/// body cut at MAX_BODY_BYTES, no proxy from the environment, silent. Any
/// HTTP status with a body gives that body. Connections to the addresses of
/// is_refused_address are refused after DNS and on every redirect, unless
/// the options allow them. Name lookups run in libcurl's resolver threads
/// and never hold up the io_context: a transfer whose lookup is stuck ends
/// at its own time bound and leaves the thread to finish alone; at most
/// detail::MAX_RESOLVER_THREADS such threads exist per io_context (a lookup
/// beyond them fails at once).
///
/// Thread-safety: one CurlFetcher may serve any number of io_contexts, each
/// run by one thread; libcurl state lives per io_context (a service of it).
/// Fetches on one io_context share cached connections only with fetchers of
/// the same allow_private_network setting, so a connection is always one that
/// passed this fetcher's address check.
/// get() must be awaited on a coroutine whose executor is an io_context's.
class CurlFetcher final : public AsyncFetcher {
 public:
  /// Bytes of a body kept; the rest is cut off.
  static constexpr std::size_t MAX_BODY_BYTES = std::size_t{8} * 1024 * 1024;
  /// Redirects followed before the fetch counts as failed.
  static constexpr long MAX_REDIRECTS = 10;

  CurlFetcher() : CurlFetcher(CurlFetcherOptions{}) {}
  explicit CurlFetcher(CurlFetcherOptions options);

  /// Fetches `url` within `timeout` seconds (below 1: 1 ms). nullopt on any
  /// transfer failure (network, protocol, refused address, time-out); the
  /// response carries the Content-Type charset. Cancelling the awaiting
  /// coroutine removes the transfer.
  boost::asio::awaitable<std::optional<FetchResponse>> get(std::string url, int timeout) override;

  /// As get(), and how the fetch ended.
  boost::asio::awaitable<std::pair<std::optional<FetchResponse>, FetchOutcome>> fetch(std::string url, int timeout);

  /// The options given at construction.
  [[nodiscard]] const CurlFetcherOptions& options() const noexcept { return options_; }

 private:
  CurlFetcherOptions options_;
};

}  // namespace quorvant::commerce
