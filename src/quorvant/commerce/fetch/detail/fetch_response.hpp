// The two halves of ScraplingDestinationFetcher::fetch_one, for a caller that
// decodes pages elsewhere than on the fetching loop (the parse pool of the
// enrichment pipeline): the bounded fetch, and the decoding of its body.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quorvant/commerce/fetch/destination_fetcher.hpp"

namespace quorvant::commerce::detail {

/// fetch_one without the decoding: the response (never with an empty body),
/// or nullopt where fetch_one gives no page. `fetcher` must not be null and
/// `url` must be fetchable. Only cancellation propagates.
[[nodiscard]] boost::asio::awaitable<std::optional<FetchResponse>> fetch_response(
    std::string url, ConcurrencyGate& gate, int timeout, std::shared_ptr<AsyncFetcher> fetcher);

/// The page text of a response, as fetch_one decodes it (valid UTF-8).
/// Thread-safe.
[[nodiscard]] std::string decode_response(FetchResponse&& response);

/// Whether a body declared UTF-8 is its own page text, which decode_response
/// would hand back unchanged: valid UTF-8 without a byte-order mark.
[[nodiscard]] bool is_utf8_as_is(std::string_view body) noexcept;

/// Whether decode_response reads a body declared UTF-8 as its bytes with
/// each ill-formed sequence replaced by U+FFFD (text::repair_utf8, which
/// leaves valid UTF-8 as it is): no byte-order mark leads it.
[[nodiscard]] bool reads_as_utf8(std::string_view body) noexcept;

}  // namespace quorvant::commerce::detail
