#include "quorvant/commerce/pipeline/commerce_enricher.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "quorvant/commerce/fetch/concurrency_gate.hpp"
#include "quorvant/commerce/fetch/detail/fetch_response.hpp"

#include "quorvant/commerce/fetch/destination_fetcher.hpp"
#include "quorvant/commerce/metadata/destination_metadata_parser.hpp"
#include "quorvant/commerce/normalise/merchant_classifier.hpp"
#include "quorvant/commerce/normalise/price_normalizer.hpp"
#include "quorvant/commerce/normalise/url_unwrapper.hpp"
#include "quorvant/errors.hpp"
#include "quorvant/platform/ascii.hpp"
#include "quorvant/platform/url.hpp"
#include "quorvant/relevance.hpp"

namespace quorvant::commerce {

namespace detail {

bool in_running_event_loop() noexcept {
  // Every io_context::run()/run_one()/poll() and every thread-pool worker
  // pushes an entry on this per-thread stack for as long as it runs handlers.
  return boost::asio::detail::thread_context::top_of_thread_call_stack() != nullptr;
}

}  // namespace detail

std::size_t slice_length(std::size_t size, std::optional<long long> max_items) noexcept {
  if (!max_items) return size;
  const long long k = *max_items;
  if (k >= 0) return static_cast<unsigned long long>(k) < size ? static_cast<std::size_t>(k) : size;
  const unsigned long long drop = 0ULL - static_cast<unsigned long long>(k);
  return drop < size ? size - static_cast<std::size_t>(drop) : 0;
}

namespace {

namespace asio = boost::asio;
using models::EnrichedCommerceMatch;
using models::PageType;
using models::VisualMatch;

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

// `page` is the page obtained, if any: decoded (so valid UTF-8), or a saved
// page whose UTF-8 the parse checks and repairs as decoding would.
PageMetadata parse_page(const std::optional<PageText>& text, MatchData match, ExtractionProfile profile) {
  if (!text) return DestinationMetadataParser::parse_metadata(std::nullopt, std::move(match));
  try {
    return DestinationMetadataParser::parse_metadata(text, match, profile);
  } catch (const TypeError&) {
    // Page data of an unexpected kind (say an "offers" list holding a text)
    // costs only that page: the match falls back to the search service's data.
  }
  return DestinationMetadataParser::parse_metadata(std::nullopt, std::move(match));
}

// Fills `item` for match `m`. The match and its direct link are the batch's
// own copies, parsed once: the texts that the record keeps as they are are
// moved into it once nothing can throw any more, instead of copied.
void enrich_one(EnrichedCommerceMatch& item, VisualMatch& m, std::string& direct_url,
                const std::optional<PageText>& page, long long rank, ExtractionProfile profile) {
  std::string domain = URLUnwrapper::extract_domain(direct_url);
  if (domain.empty() && present(m.source)) domain = *m.source;
  const std::string_view initial_merchant = present(m.source) ? std::string_view(*m.source) : domain;
  PageMetadata meta = parse_page(page, MatchData{direct_url, m.title, initial_merchant,
                                                 PriceNormalizer::parse(view(m.price), view(m.currency)),
                                                 m.in_stock, rank},
                                 profile);

  std::optional<models::MerchantCategory> category;
  if (meta.page_type == PageType::PRODUCT || meta.page_type == PageType::MARKETPLACE) {
    category = MerchantClassifier::classify(domain, meta.title, view(meta.brand), meta.merchant_name);
  }

  item.title = std::move(meta.title);
  item.price = std::move(meta.price);
  item.merchant_name = std::move(meta.merchant_name);
  item.merchant_category = category;
  item.match_score = meta.match_score;
  item.page_type = meta.page_type;
  item.brand = std::move(meta.brand);
  item.sku = std::move(meta.sku);
  item.condition = meta.condition;
  item.stock_status = meta.stock_status;
  item.shipping_info = std::move(meta.shipping_info);
  if (present(meta.primary_image_url)) {
    item.primary_image_url = std::move(meta.primary_image_url);
    item.thumbnail = std::move(m.thumbnail);
  } else {
    item.primary_image_url = m.thumbnail;
    item.thumbnail = std::move(m.thumbnail);
  }
  item.direct_url = std::move(direct_url);
  item.original_url = std::move(m.link);
}

// One streaming enrichment: the distinct links are fetched on the loop, at
// most `max_workers` at a time (and `per_host` per host), and each page's
// matches are parsed as soon as it arrives, on the loop or on the call's own
// pool. A page is dropped as soon as its last match is parsed. No transfer
// starts while 2 x jobs fetched pages wait for their parse. Everything but
// the parse itself (and the atomic count of a page's unparsed matches) stays
// on the loop's thread. Saved pages (a fetcher with saved_pages()) take no
// transfer: with a pool each is read on the pool thread that parses it;
// without one a thread of the batch reads them ahead of the loop's parse, at
// most max_workers + 2 x jobs pages ahead, as the transfers and the parse
// queue would hold them (pages in memory already are read where parsed).
class StreamingBatch {
 public:
  StreamingBatch(const asio::any_io_executor& ex, std::vector<VisualMatch>& matches, std::vector<std::string>& urls,
                 std::shared_ptr<AsyncFetcher> fetcher,
                 std::size_t max_workers, const EnrichOptions& options)
      : ex_(ex),
        matches_(matches),
        urls_(urls),
        fetcher_(std::move(fetcher)),
        saved_(fetcher_ ? fetcher_->saved_pages() : nullptr),
        jobs_(std::max(1U, options.jobs)),
        per_host_(options.per_host),
        first_rank_(options.first_rank),
        timeout_(options.timeout),
        profile_(options.profile),
        max_workers_(std::max<std::size_t>(1, max_workers)),
        on_progress_(options.on_progress),
        gate_(ex, max_workers_),
        wake_(ex, asio::steady_timer::time_point::max()),
        errors_(matches.size()) {
    // The records stay in 4 KiB pages: on a machine that hands free memory
    // back to its host in 2 MiB blocks, a huge page is mostly new to the
    // host, and its first touch cost more than the faults it saves.
    items_.resize(matches.size());
    progress_.matches_total = matches.size();
    // Each page's matches, in input order, lie side by side in page_matches_.
    constexpr std::size_t NO_PAGE = ~std::size_t{0};
    // Links hashed by the standard library's hash, 8 bytes a step (Boost's
    // hash of a text took some 100 ns a link here, this one 20).
    boost::unordered_flat_map<std::string_view, std::size_t, std::hash<std::string_view>> index;
    index.reserve(urls_.size());
    std::vector<std::size_t> page_of(urls_.size(), NO_PAGE);
    std::vector<std::size_t> counts;  // matches per page
    for (std::size_t i = 0; i < urls_.size(); ++i) {
      const std::string& url = urls_[i];
      if (!fetcher_ || !ScraplingDestinationFetcher::fetchable(url)) {
        pageless_.push_back(i);
        continue;
      }
      auto [it, added] = index.try_emplace(url, counts.size());
      if (added) counts.push_back(0);
      page_of[i] = it->second;
      ++counts[it->second];
    }
    page_store_ = std::make_unique<Page[]>(counts.size());
    pages_ = {page_store_.get(), counts.size()};
    std::size_t placed = 0;
    for (std::size_t p = 0; p < counts.size(); ++p) {
      pages_[p].first = placed;
      placed += counts[p];
    }
    page_matches_.resize(placed);
    for (std::size_t i = 0; i < page_of.size(); ++i) {
      if (page_of[i] == NO_PAGE) continue;
      Page& page = pages_[page_of[i]];
      if (page.count == 0) page.url = urls_[i];
      page_matches_[page.first + page.count++] = i;
    }
    // Saved pages take no transfer: no host to wait for.
    for (std::size_t p = 0; saved_ == nullptr && p < pages_.size(); ++p) {
      const std::string key = per_host_ == 0 ? std::string() : host_of(pages_[p].url);
      auto [it, added] = host_index_.try_emplace(key, hosts_.size());
      if (added) hosts_.emplace_back();
      pages_[p].host = it->second;
      hosts_[it->second].waiting.push_back(p);
    }
    for (std::size_t h = 0; h < hosts_.size(); ++h) ready_.insert(hosts_[h].waiting.front());
    progress_.pages_total = pages_.size();
    if (jobs_ > 1) pool_.emplace(jobs_);
  }
  StreamingBatch(const StreamingBatch&) = delete;
  StreamingBatch& operator=(const StreamingBatch&) = delete;
  ~StreamingBatch() {
    stop_reader();
    if (pool_) pool_->join();
  }

  asio::awaitable<std::vector<EnrichedCommerceMatch>> run() {
    co_await asio::this_coro::throw_if_cancelled(false);
    parse_pageless();
    if (saved_ != nullptr && !pool_ && !saved_->in_memory() && !pages_.empty()) start_reader();
    pump();
    bool cancelled = false;
    while (!finished()) {
      boost::system::error_code ec;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      wake_.expires_at(asio::steady_timer::time_point::max());
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none && !cancelled) {
        // Stop starting transfers, cancel those running, and let the
        // parses already handed out end before unwinding.
        cancelled = true;
        stopping_ = true;
        stop_chains_.store(true, std::memory_order_relaxed);
        stop_reader();
        for (auto& page : pages_) {
          if (page.transferring) page.stop.emit(asio::cancellation_type::terminal);
        }
        co_await asio::this_coro::reset_cancellation_state();
      }
    }
    stop_reader();
    if (pool_) pool_->join();
    if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
    for (auto& e : errors_) {
      if (e) std::rethrow_exception(e);
    }
    co_return std::move(items_);
  }

 private:
  struct Page {
    // The link of the page's first match: valid until that match is parsed
    // (the record takes the text over).
    std::string_view url;
    std::size_t host = 0;
    std::size_t first = 0;  // the page's matches: page_matches_[first, first + count)
    std::size_t count = 0;
    std::optional<FetchResponse> response;  // a transferred page until decoded
    std::optional<PageBytes> bytes;         // a saved page as read
    std::thread::id reader;                 // the thread that read it
    std::string decoded;                    // text decoded from the body
    std::optional<PageText> text;           // what the matches are parsed from
    std::atomic<std::size_t> unparsed{0};
    bool transferring = false;
    asio::cancellation_signal stop;
  };
  struct Host {
    std::deque<std::size_t> waiting;  // pages in input order
    std::size_t active = 0;
  };

  // The host name of a link, lower-cased; the whole link when it has none.
  static std::string host_of(std::string_view url) {
    std::string host;
    try {
      const platform::url::ParsedUrl parts = platform::url::urlparse(url);
      std::string_view netloc = parts.netloc;
      if (const auto at = netloc.rfind('@'); at != std::string_view::npos) netloc.remove_prefix(at + 1);
      if (netloc.starts_with('[')) {
        netloc = netloc.substr(0, netloc.find(']') + 1);
      } else if (const auto colon = netloc.find(':'); colon != std::string_view::npos) {
        netloc = netloc.substr(0, colon);
      }
      host.assign(netloc);
    } catch (const ValueError&) {
      host.clear();
    }
    if (host.empty()) host.assign(url);
    for (char& c : host) c = platform::ascii::to_lower(c);
    return host;
  }

  [[nodiscard]] std::span<const std::size_t> matches_of(const Page& page) const noexcept {
    return {page_matches_.data() + page.first, page.count};
  }

  [[nodiscard]] bool finished() const noexcept {
    return transfers_ == 0 && outstanding_ == 0 && (stopping_ || progress_.matches_parsed == matches_.size());
  }

  void notify() {
    progress_.transfers = transfers_;
    if (chains_started_) {
      progress_.pages_held = std::min(claimed_.load(std::memory_order_relaxed), pages_.size()) - progress_.pages_fetched;
    } else if (reading_ahead_) {
      progress_.pages_held = read_.load(std::memory_order_relaxed) - progress_.pages_fetched;
    } else {
      progress_.pages_held = held_;
    }
    if (on_progress_) on_progress_(progress_);
    if (finished()) wake_.cancel();
  }

  // Starts the next transfers in input order, skipping hosts at their cap;
  // hands out the next saved pages.
  void pump() {
    if (saved_ != nullptr) {
      if (pool_) {
        start_chains();
        return;
      }
      // One run at a time: the loop parses the pages in the order read.
      while (!stopping_ && next_saved_ < pages_.size() && held_ == 0) {
        ++held_;
        ++outstanding_;
        asio::post(ex_, [this, p = next_saved_++] { run_saved(p); });
      }
      return;
    }
    while (!stopping_ && !ready_.empty() && transfers_ < max_workers_ && held_ < 2 * jobs_) {
      const std::size_t p = *ready_.begin();
      ready_.erase(ready_.begin());
      Host& host = hosts_[pages_[p].host];
      host.waiting.pop_front();
      ++host.active;
      if (!host.waiting.empty() && (per_host_ == 0 || host.active < per_host_)) ready_.insert(host.waiting.front());
      start(p);
    }
  }

  void start(std::size_t p) {
    Page& page = pages_[p];
    page.transferring = true;
    ++transfers_;
    asio::co_spawn(ex_, detail::fetch_response(std::string(page.url), gate_, timeout_, fetcher_),
                   asio::bind_cancellation_slot(page.stop.slot(),
                                                [this, p](std::exception_ptr e, std::optional<FetchResponse> resp) {
                                                  arrived(p, e ? std::nullopt : std::move(resp));
                                                }));
  }

  // On the loop: the fetch of page `p` ended. The body is decoded where its
  // matches are parsed (the pool, when there is one), off the loop.
  void arrived(std::size_t p, std::optional<FetchResponse> resp) {
    Page& page = pages_[p];
    page.transferring = false;
    --transfers_;
    ++progress_.pages_fetched;
    Host& host = hosts_[page.host];
    if (host.active-- == per_host_ && !host.waiting.empty()) ready_.insert(host.waiting.front());
    if (stopping_) {
      notify();
      return;
    }
    page.response = std::move(resp);
    hand_out(p);
    notify();
    pump();
  }

  // On the loop: fetched page `p` goes to its parse, on the loop or on the
  // pool.
  void hand_out(std::size_t p) {
    ++held_;
    ++outstanding_;
    pages_[p].unparsed.store(pages_[p].count, std::memory_order_relaxed);
    if (!pool_) {
      asio::post(ex_, [this, p] {
        Page& pg = pages_[p];
        load(pg);
        for (std::size_t i : matches_of(pg)) parse(i, pg.text);
        released(p);
      });
    } else {
      asio::post(*pool_, [this, p] {
        Page& pg = pages_[p];
        load(pg);
        // The other matches of the page go to the other threads.
        const auto matches = matches_of(pg);
        for (std::size_t k = 1; k < matches.size(); ++k) {
          asio::post(*pool_, [this, p, i = matches[k]] { parse_shared(p, i); });
        }
        parse_shared(p, matches.front());
      });
    }
  }

  // Where the page is parsed: reads a saved page, or decodes a fetched body.
  void load(Page& page) {
    if (saved_ != nullptr) {
      page.reader = std::this_thread::get_id();
      give_spare(load_saved(page, take_spare(page.reader)), page.reader);
      return;
    }
    decode_fetched(page);
  }

  void decode_fetched(Page& page) {
    if (!page.response) return;
    page.decoded = detail::decode_response(std::move(*page.response));
    page.response.reset();
    page.text = PageText{page.decoded, true};
  }

  // Reads saved page `page` into `spare` (a buffer to reuse) and gives back
  // a buffer that the page does not keep (of capacity 0 if none). The page
  // is parsed from the buffer, uncopied, unless a byte-order mark (or
  // invalid UTF-8 on a page of several matches) sends it through decoding:
  // the parse of a page's only match checks and repairs the UTF-8 in the
  // pass that indexes the page, where a pass of its own costs as much
  // again; a page of several matches is checked once, here. One that cannot
  // be read counts as no page, as a failed fetch does.
  PageBytes load_saved(Page& page, PageBytes spare) {
    try {
      page.bytes = saved_->read_page(page.url, std::move(spare));
    } catch (const std::exception&) {
      page.bytes.reset();
    }
    PageBytes left;
    if (!page.bytes) return left;
    const std::string_view bytes = page.bytes->view();
    if (!bytes.empty()) {
      if (page.count == 1 && detail::reads_as_utf8(bytes)) {
        page.text = PageText{bytes, false};
        return left;
      }
      if (detail::is_utf8_as_is(bytes)) {
        page.text = PageText{bytes, true};
        return left;
      }
      page.response = FetchResponse{std::string(bytes), std::string("utf-8")};
    }
    left = std::move(*page.bytes);
    page.bytes.reset();
    decode_fetched(page);
    return left;
  }

  // Saved pages without a pool: the reader thread reads page after page in
  // input order into the ring buffer that the page's number names, at most
  // window_ pages ahead of the loop's parse, and publishes each as read.
  // When the window is full it sleeps until half of it is free again, so
  // that the loop wakes it once per half window rather than once a page.
  void start_reader() {
    reading_ahead_ = true;
    window_ = max_workers_ + 2 * jobs_;
    ring_.resize(window_);
    reader_ = std::thread([this] { read_ahead(); });
  }

  void read_ahead() noexcept {
    std::size_t parsed = 0;  // the loop's count as last seen: looked at again only when the window seems full
    for (std::size_t p = 0; p < pages_.size(); ++p) {
      if (p >= window_ + parsed) parsed = parsed_.load();
      if (p >= window_ + parsed) {
        std::unique_lock lock(read_mutex_);
        reader_wake_at_.store(p + 1 - window_ + window_ / 2);
        reader_cv_.wait(lock, [this] { return stop_reading_ || parsed_.load() >= reader_wake_at_.load(); });
        reader_wake_at_.store(NEVER);
        parsed = parsed_.load();
      }
      if (stop_reading_.load(std::memory_order_relaxed)) return;
      PageBytes& slot = ring_[p % window_];
      try {
        slot = load_saved(pages_[p], std::move(slot));
      } catch (...) {
        // Memory ran out: the loop raises it when it comes to the page.
        read_error_ = std::current_exception();
        read_error_page_.store(p, std::memory_order_relaxed);
        publish_read(p + 1);
        return;
      }
      publish_read(p + 1);
    }
  }

  void publish_read(std::size_t count) {
    read_.store(count);
    if (count >= loop_wake_at_.load()) {
      const std::lock_guard lock(read_mutex_);
      loop_cv_.notify_one();
    }
  }

  // On the loop: waits until page `p` is read, and raises what reading it raised.
  void await_read(std::size_t p) {
    if (p >= seen_read_) seen_read_ = read_.load();
    if (p >= seen_read_) {
      std::unique_lock lock(read_mutex_);
      loop_wake_at_.store(p + 1);
      loop_cv_.wait(lock, [this, p] { return read_.load() > p; });
      loop_wake_at_.store(NEVER);
      seen_read_ = read_.load();
    }
    // Set before page p was published, so read_error_ is there to read.
    if (read_error_page_.load(std::memory_order_relaxed) == p) std::rethrow_exception(read_error_);
  }

  // On the loop: page `p` is parsed; its buffer goes back to its ring slot.
  void parsed_read(std::size_t p) {
    Page& page = pages_[p];
    if (page.bytes) ring_[p % window_] = std::move(*page.bytes);
    page.bytes.reset();
    drop(page);
    parsed_.store(p + 1);
    if (p + 1 >= reader_wake_at_.load()) {
      const std::lock_guard lock(read_mutex_);
      reader_cv_.notify_one();
    }
  }

  void stop_reader() {
    if (!reader_.joinable()) return;
    {
      const std::lock_guard lock(read_mutex_);
      stop_reading_.store(true);
      reader_cv_.notify_one();
    }
    reader_.join();
  }

  // Saved pages with a pool: 2 x jobs chains, each of which claims the next
  // page, reads and parses it on the pool and then claims another, so that
  // no page waits for the loop to be handed out; the loop only counts.
  void start_chains() {
    if (chains_started_) return;
    chains_started_ = true;
    const std::size_t chains = std::min(2 * jobs_, pages_.size());
    outstanding_ += chains;
    for (std::size_t c = 0; c < chains; ++c) asio::post(*pool_, [this] { chain(); });
  }

  // On a pool thread: claims, reads and parses page after page until none
  // is left (the chain's end) or a page's last match is parsed on another
  // thread, which then goes on with the chain. The chain posts nothing for a
  // page of one match.
  void chain() {
    for (;;) {
      const std::size_t p = stop_chains_.load(std::memory_order_relaxed)
                                ? pages_.size()
                                : claimed_.fetch_add(1, std::memory_order_relaxed);
      if (p >= pages_.size()) {
        asio::post(ex_, [this] {
          --outstanding_;
          count_chained();
        });
        return;
      }
      Page& page = pages_[p];
      page.unparsed.store(page.count, std::memory_order_relaxed);
      load(page);
      const auto matches = matches_of(page);
      for (std::size_t k = 1; k < matches.size(); ++k) {
        asio::post(*pool_, [this, p, i = matches[k]] {
          if (parse_chained(p, i)) chain();
        });
      }
      if (!parse_chained(p, matches.front())) return;
    }
  }

  // On a pool thread: parses match `i` of chained page `p`; true when it was
  // the page's last, which drops the page and counts it. The loop takes the
  // counts in when a chain ends, and, for a progress callback, as they come
  // (one report queued at a time, not one per page).
  bool parse_chained(std::size_t p, std::size_t i) {
    Page& page = pages_[p];
    parse(i, page.text);
    if (page.unparsed.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
    drop(page);
    chained_matches_.fetch_add(page.count, std::memory_order_relaxed);
    chained_pages_.fetch_add(1, std::memory_order_release);
    if (on_progress_ && !report_queued_.exchange(true, std::memory_order_acq_rel)) {
      asio::post(ex_, [this] {
        report_queued_.store(false, std::memory_order_relaxed);
        count_chained();
      });
    }
    return true;
  }

  // On the loop: takes in the pages and matches the chains have finished.
  void count_chained() {
    const std::size_t pages = chained_pages_.load(std::memory_order_acquire);
    const std::size_t matches = chained_matches_.load(std::memory_order_relaxed);
    progress_.pages_fetched += pages - chained_pages_counted_;
    progress_.matches_parsed += matches - chained_matches_counted_;
    chained_pages_counted_ = pages;
    chained_matches_counted_ = matches;
    notify();
  }

  // Frees what a page holds once its matches are parsed.
  void drop(Page& page) {
    page.text.reset();
    if (page.bytes) give_spare(std::move(*page.bytes), page.reader);
    page.bytes.reset();
    std::string().swap(page.decoded);
  }

  // On a pool thread: the last match of a page to be parsed reports the page.
  void parse_shared(std::size_t p, std::size_t i) {
    Page& page = pages_[p];
    parse(i, page.text);
    if (page.unparsed.fetch_sub(1, std::memory_order_acq_rel) == 1) asio::post(ex_, [this, p] { released(p); });
  }

  // On the loop, saved pages without a pool: parses page `p` once read (or
  // reads it, when in memory), and then the next pages, up to
  // SAVED_PAGES_A_RUN in this one handler: the loop's own work (such as a
  // cancellation) waits at most for a run, and a page costs no round through
  // the loop's queue.
  void run_saved(std::size_t p) {
    for (std::size_t n = 1; !stopping_; ++n) {
      Page& page = pages_[p];
      if (reading_ahead_) {
        await_read(p);
      } else {
        load(page);
      }
      for (std::size_t i : matches_of(page)) parse(i, page.text);
      if (reading_ahead_) {
        parsed_read(p);
      } else {
        drop(page);
      }
      ++progress_.pages_fetched;
      progress_.matches_parsed += page.count;
      if (n == SAVED_PAGES_A_RUN || next_saved_ >= pages_.size()) break;
      notify();
      p = next_saved_++;
    }
    --held_;
    --outstanding_;
    notify();
    pump();
  }

  // On the loop: every match of page `p` is parsed.
  void released(std::size_t p) {
    Page& page = pages_[p];
    drop(page);
    --held_;
    --outstanding_;
    progress_.matches_parsed += page.count;
    notify();
    pump();
  }

  // Buffers of saved pages already read, for the next pages: reading into
  // memory already in use costs no fresh pages from the kernel, and a thread
  // that gets back a buffer it filled before writes into its own cache. At
  // most one per page that may be held at once is kept. (Without a pool the
  // reader's ring plays this part.)
  PageBytes take_spare(std::thread::id reader) {
    const std::lock_guard lock(spares_mutex_);
    if (spares_.empty()) return {};
    auto it = std::find_if(spares_.rbegin(), spares_.rend(), [reader](const auto& s) { return s.first == reader; });
    auto pick = it != spares_.rend() ? std::prev(it.base()) : std::prev(spares_.end());
    PageBytes b = std::move(pick->second);
    spares_.erase(pick);
    return b;
  }
  void give_spare(PageBytes b, std::thread::id reader) {
    if (b.capacity() == 0) return;
    const std::lock_guard lock(spares_mutex_);
    if (spares_.size() < 2 * jobs_ + 1) spares_.emplace_back(reader, std::move(b));
  }

  // Matches without a page to wait for are parsed at once.
  void parse_pageless() {
    if (pageless_.empty()) return;
    ++outstanding_;
    auto done = [this] {
      --outstanding_;
      progress_.matches_parsed += pageless_.size();
      notify();
    };
    if (!pool_) {
      asio::post(ex_, [this, done] {
        for (std::size_t i : pageless_) parse(i, std::nullopt);
        done();
      });
      return;
    }
    pageless_left_.store(pageless_.size(), std::memory_order_relaxed);
    for (std::size_t i : pageless_) {
      asio::post(*pool_, [this, i, done] {
        parse(i, std::nullopt);
        if (pageless_left_.fetch_sub(1, std::memory_order_acq_rel) == 1) asio::post(ex_, done);
      });
    }
  }

  // Any thread: writes only the match's own slots.
  void parse(std::size_t i, const std::optional<PageText>& page) noexcept {
    try {
      enrich_one(items_[i], matches_[i], urls_[i], page, first_rank_ + static_cast<long long>(i), profile_);
    } catch (...) {
      errors_[i] = std::current_exception();
    }
  }

  static constexpr std::size_t SAVED_PAGES_A_RUN = 32;
  static constexpr std::size_t NEVER = ~std::size_t{0};
  static constexpr std::size_t CACHE_LINE = 64;

  asio::any_io_executor ex_;
  std::vector<VisualMatch>& matches_;  // parsed once each, then emptied
  std::vector<std::string>& urls_;
  std::shared_ptr<AsyncFetcher> fetcher_;
  const SavedPages* saved_;
  std::size_t next_saved_ = 0;  // the next saved page to hand out
  bool chains_started_ = false;
  std::atomic<std::size_t> claimed_{0};  // saved pages claimed by the chains
  std::atomic<bool> stop_chains_{false};
  std::atomic<std::size_t> chained_pages_{0};    // pages the chains finished
  std::atomic<std::size_t> chained_matches_{0};  // and their matches
  std::atomic<bool> report_queued_{false};
  std::size_t chained_pages_counted_ = 0;  // taken in by the loop
  std::size_t chained_matches_counted_ = 0;
  std::size_t jobs_;
  std::size_t per_host_;
  long long first_rank_;
  int timeout_;
  ExtractionProfile profile_;
  std::size_t max_workers_;
  std::function<void(const EnrichProgress&)> on_progress_;
  ConcurrencyGate gate_;
  asio::steady_timer wake_;
  std::unique_ptr<Page[]> page_store_;  // every page, in one block made once
  std::span<Page> pages_;
  std::vector<std::size_t> page_matches_;
  std::vector<std::size_t> pageless_;
  std::atomic<std::size_t> pageless_left_{0};
  std::vector<Host> hosts_;
  std::unordered_map<std::string, std::size_t> host_index_;
  std::set<std::size_t> ready_;  // the first waiting page of each host below its cap
  std::size_t transfers_ = 0;
  std::size_t held_ = 0;
  std::size_t outstanding_ = 0;  // parse hand-outs not yet reported back
  bool stopping_ = false;
  EnrichProgress progress_;
  std::vector<EnrichedCommerceMatch> items_;
  std::vector<std::exception_ptr> errors_;
  std::mutex spares_mutex_;
  std::vector<std::pair<std::thread::id, PageBytes>> spares_;
  std::optional<asio::thread_pool> pool_;
  // The reader of saved pages without a pool. The counts and wake marks are
  // sequentially consistent: each side stores its count, then reads the
  // other's mark, so one of the two always sees the other.
  std::thread reader_;
  bool reading_ahead_ = false;
  std::size_t window_ = 0;
  std::size_t seen_read_ = 0;  // the reader's count as the loop last saw it
  std::vector<PageBytes> ring_;
  // What each side writes lies a cache line away from the other's (padding
  // rather than alignas: the batch lives in a coroutine frame, whose
  // alignment is the heap's).
  [[maybe_unused]] char apart0_[CACHE_LINE]{};
  std::atomic<std::size_t> read_{0};  // pages read
  std::atomic<std::size_t> loop_wake_at_{NEVER};
  [[maybe_unused]] char apart1_[CACHE_LINE]{};
  std::atomic<std::size_t> parsed_{0};  // pages parsed, in order
  std::atomic<std::size_t> reader_wake_at_{NEVER};
  [[maybe_unused]] char apart2_[CACHE_LINE]{};
  std::atomic<bool> stop_reading_{false};
  std::mutex read_mutex_;
  std::condition_variable reader_cv_;
  std::condition_variable loop_cv_;
  std::exception_ptr read_error_;
  std::atomic<std::size_t> read_error_page_{NEVER};
};

}  // namespace

boost::asio::awaitable<std::vector<EnrichedCommerceMatch>> CommerceEnricher::enrich_matches_deep_async(
    std::vector<VisualMatch> matches, std::optional<long long> max_items, EnrichOptions options) {
  std::vector<std::string> unwrapped_urls = std::move(options.direct_urls);
  if (!unwrapped_urls.empty() && unwrapped_urls.size() != matches.size()) {
    throw std::invalid_argument("direct_urls: one link per match expected");
  }
  if (matches.empty()) co_return std::vector<EnrichedCommerceMatch>{};
  const std::size_t count = slice_length(matches.size(), max_items);
  matches.resize(count);
  if (unwrapped_urls.empty()) {
    unwrapped_urls.reserve(count);
    for (const auto& m : matches) unwrapped_urls.push_back(URLUnwrapper::unwrap(m.link));
  } else {
    unwrapped_urls.resize(count);
  }

  const auto max_workers =
      options.concurrency != 0
          ? std::size_t{options.concurrency}
          : static_cast<std::size_t>(
                ScraplingDestinationFetcher::default_concurrency(std::thread::hardware_concurrency()));
  StreamingBatch batch(co_await asio::this_coro::executor, matches, unwrapped_urls,
                       chosen_fetcher(options.fetcher), max_workers, options);
  co_return co_await batch.run();
}

boost::asio::awaitable<models::CommerceIntelligence> CommerceEnricher::process_async(
    std::vector<VisualMatch> matches, EnrichOptions options) {
  if (matches.empty()) co_return models::CommerceIntelligence{};
  const auto total = static_cast<long long>(matches.size());
  auto final_items = co_await enrich_matches_deep_async(std::move(matches), std::nullopt, std::move(options));
  for (auto& item : final_items) {
    if (!item.relevance) item.relevance = relevance::classify_match_relevance(item, nullptr);
  }
  models::CommerceSummary seed;
  seed.total_matches = total;
  seed.currency = "USD";
  models::CommerceIntelligence result;
  result.summary = relevance::recompute_market_summary(final_items, seed);
  result.items = std::move(final_items);
  co_return result;
}

models::CommerceIntelligence CommerceEnricher::process(std::vector<VisualMatch> matches, EnrichOptions options) {
  return _run_coroutine(process_async(std::move(matches), std::move(options)));
}

}  // namespace quorvant::commerce
