#include "quorvant/commerce/normalise/url_unwrapper.hpp"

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

std::string clean_query(std::string_view query) {
  if (query.empty()) return {};
  std::vector<std::pair<std::string, std::string>> kept;
  for (auto& [name, values] : url::parse_qs(query)) {
    if (TRACKING_PARAMS.contains(platform::text::lower(name))) continue;
    for (auto& value : values) kept.emplace_back(name, std::move(value));
  }
  return url::urlencode(kept);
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
