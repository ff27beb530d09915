#include "quorvant/commerce/normalise/url_unwrapper.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvant/commerce/vocabulary/vocabulary.hpp"
#include "quorvant/platform/ascii.hpp"
#include "quorvant/platform/detail/url_views.hpp"
#include "quorvant/platform/text.hpp"
#include "quorvant/platform/url.hpp"

namespace quorvant::commerce {

namespace {

namespace url = platform::url::detail;

// The destination of a redirect link: its first "q" value, else its first
// "url" value (fields without a value do not count, as in parse_qs), decoded
// into `buffer` or `storage`; nullopt when it has neither. Names are decoded
// only when they hold "+" or "%".
std::optional<std::string_view> redirect_target(const url::UrlViews& parts, std::span<char> buffer,
                                                std::string& storage) {
  if (parts.path != "/url" || parts.netloc.find(REDIRECT_HOST_MARKER) == std::string_view::npos) return std::nullopt;
  std::optional<std::string_view> q_value;
  std::optional<std::string_view> url_value;
  std::array<char, 16> name_buffer;
  std::string name_storage;
  url::for_each_query_field(parts.query, [&](std::string_view raw_name, std::string_view raw_value) {
    // Only a name of at most three bytes after decoding can be "q" or "url".
    if (raw_name.size() > 9) return true;
    std::string_view name = raw_name;
    if (name != "q" && name != "url") {
      // Other names decode to themselves unless they hold "+" or "%".
      if (std::none_of(name.begin(), name.end(), [](char c) { return c == '+' || c == '%'; })) return true;
      name = url::decode_form_part(raw_name, name_buffer, name_storage);
    }
    if (name == "q") {
      q_value = raw_value;
      return false;
    }
    if (name == "url" && !url_value) url_value = raw_value;
    return true;
  });
  const std::optional<std::string_view> chosen = q_value ? q_value : url_value;
  if (!chosen) return std::nullopt;
  return url::decode_form_part(*chosen, buffer, storage);
}

// Tracking-parameter look-up. ASCII names are compared, lower-cased byte by
// byte, with the entries of their length and first byte, found through a
// bit table built once from the immutable TRACKING_PARAMS; other names are
// lower-cased in full (U+212A KELVIN SIGN lower-cases to "k") and looked up.
class TrackingFilter {
 public:
  static constexpr std::size_t LONGEST = 63;

  // Every entry of the vocabulary is 1 to LONGEST bytes long (the
  // vocabulary's tests hold it to that).
  TrackingFilter() {
    for (std::string_view e : TRACKING_PARAMS) {
      lengths_[static_cast<unsigned char>(e.front())] |= std::uint64_t{1} << e.size();
      by_first_[static_cast<unsigned char>(e.front())].push_back(e);
    }
  }

  // Whether the ASCII name, lower-cased, is an entry.
  [[nodiscard]] bool contains_ascii(std::string_view name) const noexcept {
    if (name.empty() || name.size() > LONGEST) return false;
    const unsigned char first = static_cast<unsigned char>(platform::ascii::to_lower(name.front()));
    if (((lengths_[first] >> name.size()) & 1U) == 0) return false;
    for (std::string_view e : by_first_[first]) {
      if (e.size() != name.size()) continue;
      if (e == name) return true;  // names are mostly lower case already
      std::size_t i = 1;
      while (i < e.size() && e[i] == platform::ascii::to_lower(name[i])) ++i;
      if (i == e.size()) return true;
    }
    return false;
  }

 private:
  std::array<std::uint64_t, 256> lengths_{};
  std::array<std::vector<std::string_view>, 256> by_first_;  // entries by their first byte
};

const TrackingFilter& tracking_filter() {
  static const TrackingFilter f;
  return f;
}

bool is_tracking_param(std::string_view name) {
  static const TrackingFilter& f = tracking_filter();
  if (!platform::ascii::is_ascii(name)) return TRACKING_PARAMS.contains(platform::text::lower(name));
  return f.contains_ascii(name);
}

// The same for a name of ASCII letters, digits and "_.-~" only.
bool is_tracking_unreserved(std::string_view name) {
  static const TrackingFilter& f = tracking_filter();
  return f.contains_ascii(name);
}

bool is_text_fragment(std::string_view fragment) {
  return fragment.starts_with(":~:") || fragment.find(":~:text=") != std::string_view::npos;
}

}  // namespace

std::string URLUnwrapper::unwrap(std::string_view link) {
  if (link.empty()) return {};
  // One pass tells whether the link needs the UTF-8 check and whether the
  // split must remove tabs and newlines (repairing keeps those bytes).
  const unsigned kinds = url::link_bytes(link);
  std::string repaired;
  if ((kinds & url::LINK_NON_ASCII) != 0) link = platform::text::ensure_utf8(link, repaired);
  url::UrlViews first;
  url::split_url(link, first, (kinds & url::LINK_TAB_OR_NEWLINE) != 0);
  // Decoding never lengthens the target: most fit on the stack.
  std::array<char, 2048> target_buffer;
  std::string target_storage;
  std::optional<url::UrlViews> target;  // built only for a redirect link
  const url::UrlViews* parts = &first;
  if (const auto t = redirect_target(first, target_buffer, target_storage)) {
    url::split_url(*t, target.emplace());
    parts = &*target;
  }
  const std::string_view fragment = is_text_fragment(parts->fragment) ? std::string_view{} : parts->fragment;

  // Joined as urlunparse joins, with the query re-encoded in place.
  std::string out;
  out.reserve(parts->scheme.size() + parts->netloc.size() + parts->path.size() + parts->params.size() +
              parts->query.size() + fragment.size() + 8);
  url::append_url_head(*parts, out);
  if (!parts->query.empty()) {
    out += '?';
    const std::size_t mark = out.size();
    url::append_reencoded_query(parts->query, is_tracking_param, is_tracking_unreserved, out);
    if (out.size() == mark) out.pop_back();
  }
  if (!fragment.empty()) {
    out += '#';
    out += fragment;
  }
  return out;
}

std::string URLUnwrapper::extract_domain(std::string_view link) {
  if (link.empty()) return {};
  std::string repaired;
  link = platform::text::ensure_utf8(link, repaired);
  // Only the network location is wanted: the split's views, no copy of the
  // other parts (same checks and errors as urlparse).
  url::UrlViews parts;
  url::split_url(link, parts);
  std::string domain = platform::text::lower(parts.netloc);
  if (domain.starts_with("www.")) domain.erase(0, 4);
  return domain;
}

}  // namespace quorvant::commerce
