// Why a page was or was not obtained: a fetcher wrapper that records how each
// fetch through it ended, as the JSON lines that `fetch` prints and
// `enrich --fetch-log FILE` writes.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/unordered/unordered_flat_set.hpp>

#include "quorvant/commerce/fetch/destination_fetcher.hpp"

namespace quorvant::cli {

/// Distinct links, hashed by the standard library's hash of a text (some
/// 20 ns a link, where Boost's took 100).
using LinkSet = boost::unordered_flat_set<std::string_view, std::hash<std::string_view>>;

/// A link as report text: invalid UTF-8 replaced by U+FFFD, so that every
/// report line is valid JSON.
[[nodiscard]] std::string link_text(std::string_view url);

/// Passes every fetch to the inner fetcher and records its outcome per link:
/// {"link": ..., "outcome": ..., "status": N, "bytes": N, "charset": ...,
/// "detail": ...} with "outcome" one of obtained, http_status, cut_at_cap,
/// refused_charset, refused_address, timed_out, name_not_resolved, failed,
/// no_page (a fetcher other than libcurl's gave nothing, such as an archive
/// without the link). The link is JSON-escaped, so no link can forge a line.
/// Saved pages of the inner fetcher are passed on as saved pages, their reads
/// recorded the same way. Without `keep_lines` only the pages obtained are
/// counted. Thread-safe.
class OutcomeFetcher final : public commerce::AsyncFetcher, public commerce::SavedPages {
 public:
  explicit OutcomeFetcher(std::shared_ptr<commerce::AsyncFetcher> inner, bool keep_lines = true);

  boost::asio::awaitable<std::optional<commerce::FetchResponse>> get(std::string url, int timeout) override;
  [[nodiscard]] const commerce::SavedPages* saved_pages() const noexcept override;
  [[nodiscard]] std::optional<commerce::PageBytes> read_page(std::string_view url,
                                                          commerce::PageBytes spare) const override;

  /// The JSON line of `url` (no line end); a link never fetched (not http or
  /// https) gets outcome "not_fetched".
  [[nodiscard]] std::string line(const std::string& url) const;
  /// Pages obtained (a body came back).
  [[nodiscard]] std::size_t obtained() const;

 private:
  void record(std::string_view url, std::string line, bool obtained) const;

  std::shared_ptr<commerce::AsyncFetcher> inner_;
  bool keep_lines_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::string, std::less<>> lines_;
  mutable std::atomic<std::size_t> obtained_{0};
};

}  // namespace quorvant::cli
