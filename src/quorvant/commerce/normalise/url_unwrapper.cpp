#include "quorvant/commerce/normalise/url_unwrapper.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "quorvant/commerce/vocabulary/vocabulary.hpp"
#include "quorvant/platform/text.hpp"
#include "quorvant/platform/url.hpp"

namespace quorvant::commerce {

namespace {

namespace url = platform::url;

// The destination of a redirect link: its first "q" value, else its first
// "url" value, split as a link; nullopt when it has neither.
std::optional<url::ParsedUrl> redirect_target(const url::ParsedUrl& parts) {
  if (parts.netloc.find(REDIRECT_HOST_MARKER) == std::string::npos || parts.path != "/url") return std::nullopt;
  const url::QueryMap params = url::parse_qs(parts.query);
  for (const std::string_view key : {"q", "url"}) {
    for (const auto& [name, values] : params) {
      if (name == key && !values.empty()) return url::urlparse(values.front());
    }
  }
  return std::nullopt;
}

// Whether the lower-cased name is a tracking parameter. ASCII names are
// lower-cased on the stack; a longer name than any entry is none.
bool is_tracking_param(std::string_view name) {
  constexpr std::size_t LONGEST = 16;
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return TRACKING_PARAMS.contains(platform::text::lower(name));
  if (name.size() > LONGEST) return false;
  std::array<char, LONGEST> buf;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    buf[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  }
  return TRACKING_PARAMS.contains(std::string_view(buf.data(), name.size()));
}

std::string clean_query(std::string_view query) {
  if (query.empty()) return {};
  return url::reencode_query(query, is_tracking_param);
}

bool is_text_fragment(std::string_view fragment) {
  return fragment.starts_with(":~:") || fragment.find(":~:text=") != std::string_view::npos;
}

}  // namespace

std::string URLUnwrapper::unwrap(std::string_view link) {
  if (link.empty()) return {};
  std::string repaired;
  link = platform::text::ensure_utf8(link, repaired);
  url::ParsedUrl parts = url::urlparse(link);
  if (auto target = redirect_target(parts)) parts = std::move(*target);
  parts.query = clean_query(parts.query);
  if (is_text_fragment(parts.fragment)) parts.fragment.clear();
  return url::urlunparse(parts);
}

std::string URLUnwrapper::extract_domain(std::string_view link) {
  if (link.empty()) return {};
  std::string repaired;
  link = platform::text::ensure_utf8(link, repaired);
  std::string domain = platform::text::lower(url::urlparse(link).netloc);
  if (domain.starts_with("www.")) domain.erase(0, 4);
  return domain;
}

}  // namespace quorvant::commerce
