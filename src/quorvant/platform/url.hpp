// Lenient URL splitting with the host's (urllib.parse) rules. Entry point:
// urlparse. The split, join and query re-encoding that the link unwrapper
// works with are in detail/url_views.hpp.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvant::platform::url {

/// The six components of a link (`urlparse`).
struct ParsedUrl {
  std::string scheme;  // lower-cased
  std::string netloc;
  std::string path;
  std::string params;  // after ";" in the last path segment
  std::string query;
  std::string fragment;
  friend bool operator==(const ParsedUrl&, const ParsedUrl&) = default;
};

/// Splits a link as Python's urllib.parse.urlparse does. Throws ValueError for
/// a network location with an unmatched square bracket, or an invalid one.
[[nodiscard]] ParsedUrl urlparse(std::string_view link);

}  // namespace quorvant::platform::url
