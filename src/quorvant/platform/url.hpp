// Lenient URL splitting and joining, query parsing and form-encoding with the
// host's (urllib.parse) rules. Entry point: urlparse. The split and join
// that the link unwrapper works with are in detail/url_views.hpp.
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

/// Query names with their values in order of first appearance.
using QueryMap = std::vector<std::pair<std::string, std::vector<std::string>>>;

/// Splits at "&", each field at its first "="; drops fields without "=" and
/// fields with an empty value; "+" becomes a space, then percent-escapes are
/// decoded as UTF-8 (U+FFFD for invalid sequences).
[[nodiscard]] QueryMap parse_qs(std::string_view query);

/// Form-encodes name=value pairs joined by "&": ASCII letters, digits and
/// "_.-~" stay, a space becomes "+", other bytes "%XX" (upper-case hex).
[[nodiscard]] std::string urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);


/// Percent-decodes `s` as UTF-8 with U+FFFD for invalid sequences (`unquote`).
[[nodiscard]] std::string unquote(std::string_view s);

}  // namespace quorvant::platform::url
