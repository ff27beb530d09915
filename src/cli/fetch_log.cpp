/*
 * Wraps a fetcher so that each fetch or saved-page read leaves one JSON line per link and a
 * running count of the pages obtained. Callers reach pages through get, or through read_page when
 * saved_pages gives this object; both build a line and pass it to record, the one place that
 * changes the shared map and counter. Results and exceptions go on to the caller unchanged.
 * Afterwards line gives the text stored for a link and obtained gives the count.
 */
#include "fetch_log.hpp"

#include <boost/json/object.hpp>

#include "quorvant/commerce/fetch/curl_fetcher.hpp"
#include "quorvant/platform/charset.hpp"
#include "quorvant/platform/json.hpp"
#include "quorvant/platform/text.hpp"

namespace quorvant::cli {

namespace {

namespace json = boost::json;
using Kind = commerce::FetchOutcome::Kind;

std::string_view kind_name(Kind k) noexcept {
  switch (k) {
    case Kind::OBTAINED: return "obtained";
    case Kind::HTTP_STATUS: return "http_status";
    case Kind::CUT_AT_CAP: return "cut_at_cap";
    case Kind::REFUSED_ADDRESS: return "refused_address";
    case Kind::TIMED_OUT: return "timed_out";
    case Kind::NAME_NOT_RESOLVED: return "name_not_resolved";
    // FAILED shares the return after the switch, which also covers a value outside the
    // enumeration. Without a default label the compiler can warn when a new kind is not handled.
    case Kind::FAILED: break;
  }
  return "failed";
}

}  // namespace

std::string link_text(std::string_view url) { return platform::text::repair_utf8(url); }

OutcomeFetcher::OutcomeFetcher(std::shared_ptr<commerce::AsyncFetcher> inner, bool keep_lines)
    : inner_(std::move(inner)), keep_lines_(keep_lines) {}

// This object offers itself only when the inner fetcher has saved pages. read_page relies on that:
// it dereferences the inner pointer without a check.
const commerce::SavedPages* OutcomeFetcher::saved_pages() const noexcept {
  return inner_->saved_pages() != nullptr ? this : nullptr;
}

std::optional<commerce::PageBytes> OutcomeFetcher::read_page(std::string_view url, commerce::PageBytes spare) const {
  std::optional<commerce::PageBytes> page;
  try {
    page = inner_->saved_pages()->read_page(url, std::move(spare));
  } catch (const std::exception& e) {
    // The failure is recorded before it is rethrown, so the link does not later appear as
    // "not_fetched". The count needs nothing here, as no page came back.
    if (keep_lines_) {
      json::object o;
      o["link"] = link_text(url);
      o["outcome"] = "failed";
      o["detail"] = e.what();
      record(url, platform::json::dump_compact(o), false);
    }
    throw;
  }
  // An empty page is not counted, although its line below still says "obtained", with bytes 0.
  const bool obtained = page && page->size() > 0;
  if (!keep_lines_) {
    record(url, {}, obtained);
    return page;
  }
  json::object o;
  o["link"] = link_text(url);
  o["outcome"] = page ? "obtained" : "no_page";
  if (page) {
    // Saved pages are read as bodies declared UTF-8.
    o["bytes"] = page->size();
    o["charset"] = "utf-8";
  }
  record(url, platform::json::dump_compact(o), obtained);
  return page;
}

boost::asio::awaitable<std::optional<commerce::FetchResponse>> OutcomeFetcher::get(std::string url, int timeout) {
  json::object o;
  o["link"] = link_text(url);
  std::optional<commerce::FetchResponse> response;
  // url is moved into the inner fetch, so a copy is kept for record, which needs the link after
  // the fetch has ended or thrown.
  const std::string link = url;
  try {
    // Only the libcurl fetcher tells why a fetch ended as it did. For another fetcher the outcome
    // rests on whether a response came back.
    if (auto curl = std::dynamic_pointer_cast<commerce::CurlFetcher>(inner_)) {
      auto [resp, outcome] = co_await curl->fetch(std::move(url), timeout);
      response = std::move(resp);
      o["outcome"] = kind_name(outcome.kind);
      if (outcome.http_status != 0) o["status"] = outcome.http_status;
      if (!outcome.detail.empty()) o["detail"] = outcome.detail;
    } else {
      response = co_await inner_->get(std::move(url), timeout);
      o["outcome"] = response ? "obtained" : "no_page";
    }
  } catch (...) {
    // Cancelled by the outer time bound, or failed in the fetcher itself.
    o["outcome"] = "timed_out";
    o["detail"] = "the outer time bound ran out";
    record(link, platform::json::dump_compact(o), false);
    throw;
  }
  if (response) {
    o["bytes"] = response->body.size();
    // An undecodable label replaces the outcome set above, but a body that is not empty still
    // counts as obtained.
    if (response->charset) {
      o["charset"] = *response->charset;
      // A declared charset that is not used (refused or unknown): the body is read as UTF-8.
      if (!platform::charset::decodes_label(*response->charset)) o["outcome"] = "refused_charset";
    }
  }
  record(link, platform::json::dump_compact(o), response && !response->body.empty());
  co_return response;
}

// Const because read_page is const, hence the mutable members. The count rises before the
// keep_lines_ check, so it works without lines. Fetching a link again replaces its line but adds
// to the count again. Relaxed order is enough, as no other data is published through the counter.
void OutcomeFetcher::record(std::string_view url, std::string line, bool obtained) const {
  if (obtained) obtained_.fetch_add(1, std::memory_order_relaxed);
  if (!keep_lines_) return;
  const std::lock_guard lock(mutex_);
  if (auto it = lines_.find(url); it != lines_.end()) {
    it->second = std::move(line);
  } else {
    lines_.emplace(std::string(url), std::move(line));
  }
}

std::string OutcomeFetcher::line(const std::string& url) const {
  {
    // The lock covers only the lookup and the copy of the line; the fallback below uses no shared
    // state.
    const std::lock_guard lock(mutex_);
    if (auto it = lines_.find(url); it != lines_.end()) return it->second;
  }
  json::object o;
  o["link"] = link_text(url);
  o["outcome"] = "not_fetched";
  return platform::json::dump_compact(o);
}

std::size_t OutcomeFetcher::obtained() const { return obtained_.load(std::memory_order_relaxed); }

}  // namespace quorvant::cli
