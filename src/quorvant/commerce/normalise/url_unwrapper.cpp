#include "quorvant/commerce/normalise/url_unwrapper.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorvant/commerce/vocabulary/vocabulary.hpp"
#include "quorvant/platform/text.hpp"
#include "quorvant/platform/url.hpp"

namespace quorvant::commerce {

namespace {

namespace url = platform::url;

// A query part as parse_qs decodes it: a view of the part itself when it
// holds no "+" or "%", else the decoded text kept in `storage`.
std::string_view decode_part(std::string_view part, std::string& storage) {
  if (std::none_of(part.begin(), part.end(), [](char c) { return c == '+' || c == '%'; })) return part;
  if (part.find('+') == std::string_view::npos) {
    storage = url::unquote(part);
  } else {
    std::string t(part);
    std::replace(t.begin(), t.end(), '+', ' ');
    storage = url::unquote(t);
  }
  return storage;
}

// The destination of a redirect link: its first "q" value, else its first
// "url" value (fields without a value do not count, as in parse_qs), kept in
// `storage`; nullopt when it has neither.
std::optional<std::string_view> redirect_target(const url::detail::UrlViews& parts, std::string& storage) {
  if (parts.netloc.find(REDIRECT_HOST_MARKER) == std::string_view::npos || parts.path != "/url") return std::nullopt;
  const std::string_view query = parts.query;
  std::optional<std::string_view> q_value;
  std::optional<std::string_view> url_value;
  std::string name_storage;
  url::detail::for_each_query_field(query, [&](std::string_view raw_name, std::string_view raw_value) {
    const std::string_view name = decode_part(raw_name, name_storage);
    if (name == "q") {
      q_value = raw_value;
      return false;
    }
    if (name == "url" && !url_value) url_value = raw_value;
    return true;
  });
  const std::optional<std::string_view> chosen = q_value ? q_value : url_value;
  if (!chosen) return std::nullopt;
  const std::string_view value = decode_part(*chosen, storage);
  if (value.data() != storage.data()) storage.assign(value);
  return storage;
}

// Whether the lower-cased name is a tracking parameter. ASCII names are
// lower-cased on the stack; a longer name than any entry is none.
// For each first byte, the lengths of the tracking names that begin with it,
// so that most names are ruled out without hashing. Built once from the
// immutable table; names longer than 63 bytes always go to the table.
class TrackingFilter {
 public:
  TrackingFilter() {
    for (std::string_view e : TRACKING_PARAMS) {
      if (e.empty() || e.size() >= 64) {
        unfiltered_ = true;
        continue;
      }
      lengths_[static_cast<unsigned char>(e.front())] |= std::uint64_t{1} << e.size();
    }
  }
  // Whether the lower-cased name may be in the table.
  [[nodiscard]] bool possible(std::string_view s) const noexcept {
    return unfiltered_ ||
           (!s.empty() && s.size() < 64 && ((lengths_[static_cast<unsigned char>(s.front())] >> s.size()) & 1U));
  }

 private:
  std::array<std::uint64_t, 256> lengths_{};
  bool unfiltered_ = false;
};

const TrackingFilter& tracking_filter() {
  static const TrackingFilter f;
  return f;
}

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
  const std::string_view lowered(buf.data(), name.size());
  return tracking_filter().possible(lowered) && TRACKING_PARAMS.contains(lowered);
}

bool is_text_fragment(std::string_view fragment) {
  return fragment.starts_with(":~:") || fragment.find(":~:text=") != std::string_view::npos;
}

}  // namespace

std::string URLUnwrapper::unwrap(std::string_view link) {
  if (link.empty()) return {};
  std::string repaired;
  link = platform::text::ensure_utf8(link, repaired);
  url::detail::UrlViews first;
  url::detail::split_url(link, first);
  std::string target_text;
  url::detail::UrlViews target;
  const url::detail::UrlViews* parts = &first;
  if (const auto t = redirect_target(first, target_text)) {
    url::detail::split_url(*t, target);
    parts = &target;
  }
  const std::string_view fragment = is_text_fragment(parts->fragment) ? std::string_view{} : parts->fragment;

  // Joined as urlunparse does, with the query re-encoded in place.
  std::string out;
  out.reserve(parts->scheme.size() + parts->netloc.size() + parts->path.size() + parts->params.size() +
              parts->query.size() + fragment.size() + 8);
  if (!parts->scheme.empty()) {
    out += parts->scheme;
    out += ':';
  }
  if (!parts->netloc.empty()) {
    out += "//";
    out += parts->netloc;
    if (!parts->path.empty() && parts->path.front() != '/') out += '/';
  }
  out += parts->path;
  if (!parts->params.empty()) {
    out += ';';
    out += parts->params;
  }
  if (!parts->query.empty()) {
    out += '?';
    const std::size_t mark = out.size();
    url::detail::append_reencoded_query(parts->query, is_tracking_param, out);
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
  std::string domain = platform::text::lower(url::urlparse(link).netloc);
  if (domain.starts_with("www.")) domain.erase(0, 4);
  return domain;
}

}  // namespace quorvant::commerce
