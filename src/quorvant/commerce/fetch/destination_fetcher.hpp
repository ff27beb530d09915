// Destination fetching: the AsyncFetcher seam and its process-wide binding,
// the page map, and ScraplingDestinationFetcher, which downloads the distinct
// links of a batch concurrently, each within its time bound. Neighbours:
// curl_fetcher.hpp (the default fetcher), page_archive.hpp (saved pages).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace quorvant::commerce {

class ConcurrencyGate;

/// What a fetcher hands back: the raw body and the charset its Content-Type
/// header declared, if any.
struct FetchResponse {
  std::string body;
  std::optional<std::string> charset;
};

/// The bytes of a page read from saved pages: a buffer of their own (filled
/// by the read, never zeroed first, aligned for the kernel's copy), or a view
/// of text that the saved pages hold in memory and keep while they live.
/// A buffer may be handed back to read_page() for the next page. Move-only.
class PageBytes {
 public:
  /// No bytes and no buffer.
  PageBytes() noexcept = default;
  /// A view of `text`, which must outlive this object.
  [[nodiscard]] static PageBytes view_of(std::string_view text) noexcept { return PageBytes(nullptr, 0, text); }
  /// An uninitialised buffer of at least `capacity` bytes, of which size()
  /// counts none yet. Throws std::bad_alloc.
  [[nodiscard]] static PageBytes buffer(std::size_t capacity);

  PageBytes(PageBytes&& o) noexcept
      : owned_(std::exchange(o.owned_, nullptr)), capacity_(std::exchange(o.capacity_, 0)), text_(o.text_) {}
  PageBytes& operator=(PageBytes&& o) noexcept {
    std::swap(owned_, o.owned_);
    std::swap(capacity_, o.capacity_);
    std::swap(text_, o.text_);
    return *this;
  }
  PageBytes(const PageBytes&) = delete;
  PageBytes& operator=(const PageBytes&) = delete;
  ~PageBytes() { std::free(owned_); }

  [[nodiscard]] std::string_view view() const noexcept { return text_; }
  [[nodiscard]] std::size_t size() const noexcept { return text_.size(); }
  /// Bytes the buffer holds (0 for a view).
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  /// The writable buffer (nullptr for a view).
  [[nodiscard]] char* data() noexcept { return owned_; }
  /// Sets how many bytes of the buffer hold the page (at most capacity()).
  void resize(std::size_t n) noexcept { text_ = std::string_view(owned_, n); }

 private:
  PageBytes(char* owned, std::size_t capacity, std::string_view text) noexcept
      : owned_(owned), capacity_(capacity), text_(text) {}
  char* owned_ = nullptr;
  std::size_t capacity_ = 0;
  std::string_view text_;
};

/// Pages at hand rather than behind a transfer (saved pages): a link is
/// looked up and its page read on whichever thread is going to use it, with
/// no time bound and no transfer slot. Saved pages are text in UTF-8, as a
/// body declared "charset=utf-8" is read.
class SavedPages {
 public:
  virtual ~SavedPages() = default;
  /// The saved page of `url`, read now (into `spare` when it holds a buffer
  /// large enough, which spares fresh memory), or nullopt when there is none.
  /// Throws (ValueError, std::bad_alloc) when a page can no longer be read;
  /// callers treat that as no page. Thread-safe.
  [[nodiscard]] virtual std::optional<PageBytes> read_page(std::string_view url, PageBytes spare) const = 0;
  /// Whether the pages are in memory already, so that reading one costs no
  /// input or output: a batch then reads them nowhere but where it parses
  /// them, instead of ahead on a thread of its own.
  [[nodiscard]] virtual bool in_memory() const noexcept { return false; }
};

/// The fetch library seam. Implementations run on the caller's executor and
/// never write diagnostics.
class AsyncFetcher {
 public:
  virtual ~AsyncFetcher() = default;
  /// Fetches `url` within `timeout` seconds; nullopt (or throws) on failure.
  /// Cancelling the awaiting coroutine abandons the request.
  virtual boost::asio::awaitable<std::optional<FetchResponse>> get(std::string url, int timeout) = 0;
  /// The saved pages behind this fetcher when its pages are at hand, else
  /// nullptr (the default). A batch that gets them reads each page through
  /// them instead of get(), where it uses the page; they give what get()
  /// gives and live as long as the fetcher.
  [[nodiscard]] virtual const SavedPages* saved_pages() const noexcept { return nullptr; }
};

/// The fetcher in use, read at call time. When nothing was ever set, the first
/// read installs the libcurl fetcher with its default options. Thread-safe.
[[nodiscard]] std::shared_ptr<AsyncFetcher> async_fetcher();
/// Replaces the binding; nullptr disables fetching (every link gets no page).
/// Thread-safe; calls already running keep the fetcher they read.
void set_async_fetcher(std::shared_ptr<AsyncFetcher> f);

/// The fetcher one call uses: nullopt reads the binding at call time; a
/// fetcher, or nullptr (no fetching), overrides it for that call alone.
using FetcherChoice = std::optional<std::shared_ptr<AsyncFetcher>>;
/// The fetcher `choice` designates.
[[nodiscard]] std::shared_ptr<AsyncFetcher> chosen_fetcher(const FetcherChoice& choice);

/// Page map: link -> page text or nullopt, one key per distinct link,
/// keys in order of first appearance, hashed look-up. Not thread-safe for
/// writing; concurrent reads are fine.
/// The batch fetch fills it with decoded pages, which are valid UTF-8.
class PageMap {
 public:
  using Entry = std::pair<std::string, std::optional<std::string>>;

  /// Adds `url` with `page` unless the key exists; returns whether it was added
  /// (an existing key keeps its first value and position).
  bool emplace(std::string url, std::optional<std::string> page);
  /// The value of `url`, or nullptr when the key is missing.
  [[nodiscard]] const std::optional<std::string>* find(std::string_view url) const;
  /// The entries in first-appearance order.
  [[nodiscard]] const std::vector<Entry>& entries() const noexcept { return entries_; }
  /// Number of keys.
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

/// Concurrent, time-bounded download of destination pages. Stateless; both
/// operations run on the awaiting coroutine's executor (one thread).
class ScraplingDestinationFetcher {
 public:
  /// Default per-fetch time-out of the fetcher, in seconds.
  static constexpr int DEFAULT_TIMEOUT = 5;
  /// Upper bound of the default concurrency.
  static constexpr int MAX_DEFAULT_CONCURRENCY = 32;

  /// Whether a link is handed to the fetcher at all: it is not empty and
  /// starts with "http". Other links get no page and take no slot.
  [[nodiscard]] static bool fetchable(std::string_view url) noexcept {
    return !url.empty() && url.starts_with("http");
  }

  /// Fetches one link inside a slot of `gate`, bounded by `timeout` + 1
  /// seconds from the moment the slot is taken, through `fetcher`. Gives
  /// (url, page text) or (url, nullopt): with no fetcher, for a link that is
  /// not fetchable (no slot taken then), and for any failure of the fetch.
  /// The page text is the body decoded by decode_body, so valid UTF-8.
  /// Only cancellation of the awaiting coroutine propagates (the slot is
  /// freed first).
  [[nodiscard]] static boost::asio::awaitable<std::pair<std::string, std::optional<std::string>>> fetch_one(
      std::string url, ConcurrencyGate& gate, int timeout = DEFAULT_TIMEOUT, FetcherChoice fetcher = std::nullopt);

  /// Fetches each distinct link of `urls` once, at most `max_workers` at a time
  /// (nullopt or 0: default_concurrency of the processor count), and gives the
  /// page map of all of them. Throws ValueError for a negative `max_workers`
  /// before any fetch (unless there is nothing to fetch). Cancelling the
  /// awaiting coroutine cancels every fetch in flight and propagates.
  /// `fetcher` as for fetch_one.
  [[nodiscard]] static boost::asio::awaitable<PageMap> fetch_many(std::vector<std::string> urls,
                                                                  std::optional<int> max_workers = std::nullopt,
                                                                  int timeout = DEFAULT_TIMEOUT,
                                                                  FetcherChoice fetcher = std::nullopt);

  /// min(32, 4 x cpu_count), where an unknown count (0) counts as 4.
  [[nodiscard]] static int default_concurrency(unsigned cpu_count) noexcept;
};

}  // namespace quorvant::commerce
