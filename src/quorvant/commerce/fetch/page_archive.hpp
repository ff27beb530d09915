// Saved pages: PageArchive serves them as an AsyncFetcher (replaying a batch
// without the network); PageArchiveWriter saves pages as they arrive in the
// folder layout that PageArchive reads, replacing an archive as a whole.
// Neighbour: destination_fetcher.hpp.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvant/commerce/fetch/destination_fetcher.hpp"

namespace quorvant::commerce {

/// An AsyncFetcher over saved pages, from
/// - a JSON file: an object mapping link -> page text or null; or
/// - a folder holding index.json: an object mapping link -> file name inside
///   the folder (forward slashes allowed) or null; either that object itself
///   (archives of earlier versions, and the corpus layout) or
///   {"archive_format_version": 2, "pages": {...}}.
/// A folder's index is read at construction; each page file is read when it
/// is asked for (nothing is kept), opened beneath the folder's descriptor
/// (a link that leaves the folder is refused) and accepted only when what was
/// opened is a regular file. A link outside the archive, or mapped to null,
/// gives nullopt; a saved page is served as its bytes with the charset
/// "utf-8". An entry whose link or value holds invalid UTF-8 or a lone
/// surrogate escape is left out and listed in skipped(); the rest of the
/// archive stays usable. Its own saved pages (saved_pages() is this object):
/// a batch reads each page file where it parses the page. Immutable after
/// loading: get() and read_page() are safe from any thread.
class PageArchive final : public AsyncFetcher, public SavedPages {
 public:
  /// Name of the index file of a folder archive.
  static constexpr std::string_view INDEX_FILE = "index.json";
  /// The index format this version writes (and the newest it reads).
  static constexpr long long FORMAT_VERSION = 2;

  /// Loads the archive at `path` (file or folder). Throws ValueError, naming
  /// the path, when it (or the index) is neither a regular file nor a folder
  /// (a FIFO is never waited on), cannot be read, is not JSON or of a newer
  /// format, or names a file that is absolute, climbs out with "..", leaves
  /// the folder through a link, is missing or is not a regular file;
  /// TypeError ("dict", "str or None") for values of the wrong kind.
  explicit PageArchive(const std::filesystem::path& path);
  ~PageArchive() override;
  PageArchive(const PageArchive&) = delete;
  PageArchive& operator=(const PageArchive&) = delete;

  /// The saved page of `url`, or nullopt; `timeout` is ignored. Throws
  /// ValueError when the page file can no longer be read as checked.
  boost::asio::awaitable<std::optional<FetchResponse>> get(std::string url, int timeout) override;
  [[nodiscard]] const SavedPages* saved_pages() const noexcept override { return this; }
  /// The saved page of `url` (read now from its file, into `spare` when it
  /// is large enough; or a view of the page of a JSON-file archive, valid
  /// while the archive lives), or nullopt for a link outside the archive or
  /// mapped to null. Throws as get().
  [[nodiscard]] std::optional<PageBytes> read_page(std::string_view url, PageBytes spare) const override;
  /// True for a JSON-file archive, whose pages are read with it.
  [[nodiscard]] bool in_memory() const noexcept override;

  /// nullopt when `url` is not in the archive; else its page (read now), or
  /// nullopt for a link saved without a page. Throws as get().
  [[nodiscard]] std::optional<std::optional<std::string>> find(std::string_view url) const;
  /// Number of links in the archive (skipped entries not counted).
  [[nodiscard]] std::size_t size() const noexcept;
  /// The entries left out, one line each ("entry 3: link is not valid UTF-8").
  [[nodiscard]] const std::vector<std::string>& skipped() const noexcept;
  /// The links with the file name (folder) or null of each, in index order.
  [[nodiscard]] const std::vector<PageMap::Entry>& entries() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// Writes a folder archive page by page: each page goes at once to a new file
/// under a fresh name in DIR/pages/ (opened beneath the folder's descriptor,
/// never through a link, never over an existing file); commit() syncs them
/// once, replaces DIR/index.json atomically, and then removes the files that
/// the previous index named and the new one does not. Until commit the
/// previous archive stays whole; destroyed uncommitted (or when commit
/// fails), the writer removes the files it wrote. With `resume`, the links of
/// the archive already in DIR that have a page are kept (have_page() is true
/// for them) and the index is also replaced at checkpoints (every 1,000
/// pages), so an interrupted run keeps what it fetched. Links that are not
/// valid UTF-8 are not stored (listed in skipped()). Not thread-safe.
class PageArchiveWriter {
 public:
  /// Creates DIR (0755 under the umask) if needed. Throws ValueError (or
  /// std::filesystem::filesystem_error) when DIR cannot be used, or, with
  /// `resume`, when the archive there cannot be read.
  explicit PageArchiveWriter(const std::filesystem::path& dir, bool resume = false);
  ~PageArchiveWriter();
  PageArchiveWriter(const PageArchiveWriter&) = delete;
  PageArchiveWriter& operator=(const PageArchiveWriter&) = delete;

  /// Whether `link` already has a saved page (kept from the earlier run).
  [[nodiscard]] bool have_page(std::string_view link) const;
  /// Stores `link` with `page` (written now) or null; a link stored again
  /// takes the new value. Throws std::filesystem::filesystem_error on I/O failure.
  void add(std::string_view link, const std::optional<std::string>& page);
  /// Makes the archive final: index entries in the order of `order` (links
  /// not stored are left out), then the other links in the order stored.
  void commit(std::span<const std::string> order = {});
  /// Entries not stored, one line each.
  [[nodiscard]] const std::vector<std::string>& skipped() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// Writes `pages` as a folder archive in map order (see PageArchiveWriter;
/// without resume). Throws std::filesystem::filesystem_error or ValueError
/// when writing fails.
void write_page_archive(const PageMap& pages, const std::filesystem::path& dir);

}  // namespace quorvant::commerce
