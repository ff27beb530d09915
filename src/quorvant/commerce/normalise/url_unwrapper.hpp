// Link unwrapping: web-search redirect links to direct links, tracking
// parameters and text fragments removed; and the domain of a link.
#pragma once

#include <string>
#include <string_view>

namespace quorvant::commerce {

/// Host marker of the web search engine's redirect links (a plain,
/// case-sensitive substring test on the network location).
inline constexpr std::string_view REDIRECT_HOST_MARKER = "google.";

class URLUnwrapper {
 public:
  URLUnwrapper() = delete;

  /// The direct, cleaned link; "" for "". A redirect link (marker in the
  /// network location, path exactly "/url") is replaced once by its "q" or
  /// else "url" parameter; tracking parameters and ":~:" text fragments are
  /// dropped. Throws ValueError for a network location with an unmatched
  /// square bracket. Pure and thread-safe.
  ///   unwrap("https://www.google.com/url?q=https://shop.example/p%3Fid%3D1&sa=U")
  ///   // "https://shop.example/p?id=1"
  [[nodiscard]] static std::string unwrap(std::string_view url);

  /// The network location lower-cased, one leading "www." removed; "" when the
  /// link has none. Throws ValueError as unwrap does.
  [[nodiscard]] static std::string extract_domain(std::string_view url);
};

}  // namespace quorvant::commerce
