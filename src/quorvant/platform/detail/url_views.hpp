// The link split into views, its join, and the query re-encoding that the
// link unwrapper builds on; urlparse (platform/url.hpp) is the same split
// copied into strings.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace quorvant::platform::url::detail {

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

/// Appends the join of the components before the query, as urlunparse joins
/// them: "scheme:" when the scheme is non-empty, "//netloc" when the network
/// location is non-empty (a "/" inserted before a path that lacks one), the
/// path, and ";params" when non-empty.
void append_url_head(const UrlViews& parts, std::string& out);

/// The whole join (urlunparse): append_url_head, then "?query" and
/// "#fragment" when non-empty.
[[nodiscard]] std::string urlunparse(const UrlViews& parts);

/// Appends the query as urllib's urlencode of its parse_qs reads: fields
/// without "=" or with an empty value dropped, names in order of first
/// appearance each with all its values, "+" and escapes decoded and the text
/// form-encoded again (ASCII letters, digits and "_.-~" stay, a space becomes
/// "+", other bytes "%XX"), leaving out every name for which `drop(name)` is
/// true; `drop_unreserved` is asked in place of `drop` about names made only
/// of ASCII letters, digits and "_.-~" (it must give the same answer). Parts
/// that encode to themselves are copied without decoding, and a query that
/// comes back unchanged is copied whole. `query` must be valid UTF-8.
void append_reencoded_query(std::string_view query, bool (*drop)(std::string_view),
                            bool (*drop_unreserved)(std::string_view), std::string& out);

/// A query part decoded as urllib's parse_qs decodes it ("+" a space, then
/// escapes as UTF-8 with U+FFFD for each maximal invalid subpart): `part`
/// itself when it holds no "+" or "%", else the text in `buffer` when it
/// fits, else in `storage`.
/// `part` must be valid UTF-8 (as the rest of a repaired link is).
[[nodiscard]] std::string_view decode_form_part(std::string_view part, std::span<char> buffer,
                                                std::string& storage);

/// Calls `f(name, value)` with the raw (still encoded) name and value of each
/// field of `query` that urllib's parse_qs keeps: split at "&", then at the
/// first "="; fields without "=" or with an empty value are skipped. `f`
/// returns false to stop early.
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

}  // namespace quorvant::platform::url::detail
