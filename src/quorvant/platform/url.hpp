// Lenient URL splitting and joining, query parsing and form-encoding with the
// host's (urllib.parse) rules. Entry points: urlparse, urlunparse.
#pragma once

#include <functional>
#include <span>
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

/// Joins components: "scheme:" when the scheme is non-empty, "//netloc" when
/// the network location is non-empty (a "/" inserted before a path that lacks
/// one), the path, ";params", "?query" and "#fragment" when non-empty.
[[nodiscard]] std::string urlunparse(const ParsedUrl& parts);

/// Query names with their values in order of first appearance.
using QueryMap = std::vector<std::pair<std::string, std::vector<std::string>>>;

/// Splits at "&", each field at its first "="; drops fields without "=" and
/// fields with an empty value; "+" becomes a space, then percent-escapes are
/// decoded as UTF-8 (U+FFFD for invalid sequences).
[[nodiscard]] QueryMap parse_qs(std::string_view query);

/// Form-encodes name=value pairs joined by "&": ASCII letters, digits and
/// "_.-~" stay, a space becomes "+", other bytes "%XX" (upper-case hex).
[[nodiscard]] std::string urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

/// `urlencode` of the pairs of `parse_qs(query)`, names in order of first
/// appearance and each with all its values, leaving out every name for which
/// `drop(name)` is true; the same text, but built without the map in the
/// usual case of a few names.
[[nodiscard]] std::string reencode_query(std::string_view query,
                                         const std::function<bool(std::string_view)>& drop);

namespace detail {

/// The components of a link as views, for callers that split and join many
/// links: views into the link, or into the object's own storage when the link
/// needed a copy (tab, CR or LF removed; an upper-case scheme). Not copyable
/// or movable, as views may point into it.
struct UrlViews {
  std::string_view scheme, netloc, path, params, query, fragment;
  UrlViews() = default;
  UrlViews(const UrlViews&) = delete;
  UrlViews& operator=(const UrlViews&) = delete;
  std::string storage;
  std::string scheme_storage;
};

/// `urlparse` into `out`, without allocating in the usual case; same errors.
void split_url(std::string_view link, UrlViews& out);

/// As above, for a caller that knows whether `link` holds a tab, CR or LF
/// (`link_bytes`): when `has_tab_or_newline` is false the link must hold none.
void split_url(std::string_view link, UrlViews& out, bool has_tab_or_newline);

/// Kinds of byte in `link`, found in one pass: LINK_NON_ASCII when some byte is
/// 0x80 or above, LINK_TAB_OR_NEWLINE when some byte is a tab, CR or LF.
inline constexpr unsigned LINK_NON_ASCII = 1;
inline constexpr unsigned LINK_TAB_OR_NEWLINE = 2;
[[nodiscard]] unsigned link_bytes(std::string_view link) noexcept;

/// Appends `reencode_query(query, drop)` to `out`, allocating only for parts
/// that need decoding.
void append_reencoded_query(std::string_view query, bool (*drop)(std::string_view), std::string& out);

/// As above, with `drop_unreserved` asked in place of `drop` about names made
/// only of ASCII letters, digits and "_.-~" (it must give the same answer).
void append_reencoded_query(std::string_view query, bool (*drop)(std::string_view),
                            bool (*drop_unreserved)(std::string_view), std::string& out);

/// A query part decoded as parse_qs decodes it ("+" a space, then escapes as
/// UTF-8 with U+FFFD for invalid sequences): `part` itself when it holds no
/// "+" or "%", else the text in `buffer` when it fits, else in `storage`.
/// `part` must be valid UTF-8 (as the rest of a repaired link is).
[[nodiscard]] std::string_view decode_form_part(std::string_view part, std::span<char> buffer,
                                                std::string& storage);

/// Calls `f(name, value)` with the raw (still encoded) name and value of each
/// field of `query` that parse_qs keeps: split at "&", then at the first "=";
/// fields without "=" or with an empty value are skipped. `f` returns false to
/// stop early.
template <typename F>
void for_each_query_field(std::string_view query, F&& f) {
  for (std::size_t pos = 0; pos <= query.size();) {
    std::size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view field = query.substr(pos, amp - pos);
    pos = amp + 1;
    const std::size_t eq = field.find('=');
    if (eq == std::string_view::npos || eq + 1 == field.size()) continue;
    if (!f(field.substr(0, eq), field.substr(eq + 1))) return;
  }
}

}  // namespace detail

/// Percent-decodes `s` as UTF-8 with U+FFFD for invalid sequences (`unquote`).
[[nodiscard]] std::string unquote(std::string_view s);

}  // namespace quorvant::platform::url
