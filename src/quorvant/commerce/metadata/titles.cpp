// Title and merchant resolution: seeding from the search service's data,
// replacing weak titles from the page, rescuing generic link texts, the
// single-word swap and the final clean-up.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "quorvant/commerce/metadata/detail/parse_state.hpp"
#include "quorvant/commerce/vocabulary/vocabulary.hpp"
#include "quorvant/platform/html_unescape.hpp"
#include "quorvant/platform/text.hpp"

namespace quorvant::commerce::detail {

namespace text = platform::text;

namespace {

// No text of more code points than the longest generic title can be
// generic, and each code point takes at most four bytes; longer texts skip
// the case mapping.
constexpr std::size_t LONGEST_GENERIC_BYTES = 4 * 12;

[[nodiscard]] bool is_generic(std::string_view t) {
  if (t.size() > LONGEST_GENERIC_BYTES) return false;
  return GENERIC_TITLES.contains(text::lower(t));
}

[[nodiscard]] bool is_weak(const ParseState& s) {
  return is_generic(s.title) || text::length(s.title) < 4 ||
         text::lower(s.title) == text::lower(s.merchant_name);
}

// The last non-empty segment of the link's path, or an empty view.
[[nodiscard]] std::string_view last_path_segment(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void seed_title_and_merchant(ParseState& s) {
  s.title = platform::html_unescape(text::strip(s.match.title));
  s.merchant_name = std::string(text::strip(s.match.merchant));
  if (s.merchant_name.empty()) s.merchant_name = s.domain;
}

void replace_weak_title(ParseState& s) {
  if (!is_weak(s)) return;
  if (const std::string* og = s.meta.find("og:title"); og && !og->empty() && !is_generic(*og)) {
    s.title = platform::html_unescape(*og);
  } else if (s.page_title && !s.page_title->empty() && !is_generic(*s.page_title)) {
    s.title = platform::html_unescape(*s.page_title);
  }
}

void rescue_generic_title(ParseState& s) {
  if (!is_generic(s.title)) return;
  if (text::length(s.merchant_name) <= 5 ||
      s.domain.find(text::lower(s.merchant_name)) != std::string::npos) {
    // Stripping the slashes and dropping empty segments leaves the last
    // non-empty segment as the one that names the page.
    const std::string_view segment = last_path_segment(s.parsed_url.path);
    if (segment.empty()) return;
    std::string words(segment);
    for (char& c : words) {
      if (c == '-' || c == '_') c = ' ';
    }
    s.title = text::title(words);
    return;
  }
  s.title = std::move(s.merchant_name);
  s.merchant_name = s.domain;
}

void swap_single_word_title(ParseState& s) {
  if (s.merchant_name.empty() || text::split(s.title).size() > 1 ||
      text::split(s.merchant_name).size() < 3) {
    return;
  }
  if (is_empty(s.brand)) s.brand = s.title;
  std::swap(s.title, s.merchant_name);
}

void final_title_cleanup(ParseState& s) {
  s.title = text::collapse_whitespace(platform::html_unescape(s.title));
}

}  // namespace quorvant::commerce::detail
