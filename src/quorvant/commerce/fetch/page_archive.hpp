// Saved pages: PageArchive serves them as an AsyncFetcher (replaying a batch
// without the network), write_page_archive saves a page map in the folder
// layout that PageArchive reads. Neighbour: destination_fetcher.hpp.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quorvant/commerce/fetch/destination_fetcher.hpp"

namespace quorvant::commerce {

/// An AsyncFetcher over saved pages, loaded once at construction from
/// - a JSON file: an object mapping link -> page text or null; or
/// - a folder holding index.json, an object mapping link -> file name inside
///   the folder (forward slashes allowed) or null.
/// A link outside the archive, or mapped to null, gives nullopt; a saved page
/// is served as its bytes with the charset "utf-8". Immutable after loading,
/// so get() is safe from any thread.
class PageArchive final : public AsyncFetcher {
 public:
  /// Name of the index file of a folder archive.
  static constexpr std::string_view INDEX_FILE = "index.json";

  /// Loads the archive at `path` (file or folder). Throws ValueError when it
  /// cannot be read, is not JSON, or names a file that is absolute, climbs out
  /// with "..", leaves the folder through a link, or is missing; TypeError
  /// ("dict", "str or None") for values of the wrong kind.
  explicit PageArchive(const std::filesystem::path& path);

  /// The saved page of `url`, or nullopt; `timeout` is ignored.
  boost::asio::awaitable<std::optional<FetchResponse>> get(std::string url, int timeout) override;

  /// The saved page of `url` (nullptr when the link is missing).
  [[nodiscard]] const std::optional<std::string>* find(std::string_view url) const;
  /// Number of links in the archive.
  [[nodiscard]] std::size_t size() const noexcept { return pages_.size(); }

 private:
  PageMap pages_;
};

/// Writes `pages` as a folder archive: DIR/index.json (links in map order)
/// and DIR/pages/page-NNNN.html for each page (null pages listed as null).
/// Creates the folders; overwrites files of the same names. Throws
/// std::filesystem::filesystem_error or ValueError when writing fails.
void write_page_archive(const PageMap& pages, const std::filesystem::path& dir);

}  // namespace quorvant::commerce
