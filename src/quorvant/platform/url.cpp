#include "quorvant/platform/url.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <array>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "quorvant/errors.hpp"
#include "quorvant/platform/text.hpp"

namespace quorvant::platform::url {

namespace {


// Schemes whose last path segment may carry ";params" (urllib's uses_params).
constexpr std::array<std::string_view, 16> USES_PARAMS{
    "",     "ftp",   "hdl",   "prospero", "http", "imap", "https", "shttp",
    "rtsp", "rtsps", "rtspu", "sip",      "sips", "mms",  "sftp",  "tel"};

bool is_ascii_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) noexcept {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_scheme_char(char c) noexcept {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}
int hex_value(char c) noexcept {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool contains(std::string_view s, char c) noexcept { return s.find(c) != std::string_view::npos; }

// Python's repr of a text, enough for error messages: single quotes unless the
// text holds one and no double quote; backslash and the quote escaped.
std::string py_repr(std::string_view s) {
  const char q = (contains(s, '\'') && !contains(s, '"')) ? '"' : '\'';
  std::string out(1, q);
  for (char c : s) {
    if (c == '\\' || c == q) out += '\\';
    out += c;
  }
  out += q;
  return out;
}

[[noreturn]] void not_an_address(std::string_view host) {
  throw ValueError(py_repr(host) + " does not appear to be an IPv4 or IPv6 address");
}

// IPv4 dotted quad as Python's ipaddress accepts it: four decimal octets of at
// most three ASCII digits, no leading zero, at most 255.
bool is_ipv4(std::string_view s) noexcept {
  int octets = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t dot = s.find('.', pos);
    const std::string_view octet = s.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (octet.empty() || octet.size() > 3) return false;
    if (!std::all_of(octet.begin(), octet.end(), is_ascii_digit)) return false;
    if (octet.size() > 1 && octet[0] == '0') return false;
    int v = 0;
    for (char c : octet) v = v * 10 + (c - '0');
    if (v > 255) return false;
    ++octets;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return octets == 4;
}

bool is_hextet(std::string_view s) noexcept {
  return s.size() <= 4 && std::all_of(s.begin(), s.end(), is_hex_digit);
}

// IPv6 text as Python's ipaddress.IPv6Address accepts it, scope id included.
bool is_ipv6(std::string_view s) {
  if (const std::size_t pct = s.find('%'); pct != std::string_view::npos) {
    const std::string_view scope = s.substr(pct + 1);
    if (scope.empty() || contains(scope, '%')) return false;
    s = s.substr(0, pct);
  }
  if (s.empty()) return false;
  std::vector<std::string_view> parts;
  for (std::size_t pos = 0;;) {
    const std::size_t colon = s.find(':', pos);
    if (colon == std::string_view::npos) {
      parts.push_back(s.substr(pos));
      break;
    }
    parts.push_back(s.substr(pos, colon - pos));
    pos = colon + 1;
  }
  if (parts.size() < 3) return false;
  if (contains(parts.back(), '.')) {
    if (!is_ipv4(parts.back())) return false;
    parts.back() = "0";  // stands for the two hextets of the IPv4 suffix
    parts.emplace_back("0");
  }
  constexpr std::size_t HEXTETS = 8;
  if (parts.size() > HEXTETS + 1) return false;
  std::size_t skip = 0;
  bool has_skip = false;
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    if (parts[i].empty()) {
      if (has_skip) return false;
      has_skip = true;
      skip = i;
    }
  }
  std::size_t hi = 0;
  std::size_t lo = 0;
  if (has_skip) {
    hi = skip;
    lo = parts.size() - skip - 1;
    if (parts.front().empty() && --hi != 0) return false;
    if (parts.back().empty() && --lo != 0) return false;
    if (hi + lo >= HEXTETS) return false;
  } else {
    if (parts.size() != HEXTETS || parts.front().empty() || parts.back().empty()) return false;
    hi = parts.size();
  }
  for (std::size_t i = 0; i < hi; ++i) {
    if (!is_hextet(parts[i]) || parts[i].empty()) return false;
  }
  for (std::size_t i = parts.size() - lo; i < parts.size(); ++i) {
    if (!is_hextet(parts[i]) || parts[i].empty()) return false;
  }
  return true;
}

// The host inside brackets must be an IPv6 address or an IPvFuture form
// ("v" hex-digits "." anything).
void check_bracketed_host(std::string_view host) {
  if (!host.empty() && host.front() == 'v') {
    std::size_t i = 1;
    while (i < host.size() && is_hex_digit(host[i])) ++i;
    if (i == 1 || i >= host.size() || host[i] != '.' || i + 1 == host.size()) {
      throw ValueError("IPvFuture address is invalid");
    }
    return;
  }
  if (is_ipv4(host)) throw ValueError("An IPv4 address cannot be in brackets");
  if (!is_ipv6(host)) not_an_address(host);
}

// A network location holding both brackets: nothing may stand before "[" (after
// user information) nor between "]" and the port's ":".
void check_bracketed_netloc(std::string_view netloc) {
  const std::size_t at = netloc.rfind('@');
  const std::string_view host_port = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
  std::string_view host;
  if (const std::size_t open = host_port.find('['); open != std::string_view::npos) {
    if (open != 0) throw ValueError("Invalid IPv6 URL");
    const std::string_view bracketed = host_port.substr(1);
    const std::size_t close = bracketed.find(']');
    host = bracketed.substr(0, close);
    if (close != std::string_view::npos) {
      const std::string_view port = bracketed.substr(close + 1);
      if (!port.empty() && port.front() != ':') throw ValueError("Invalid IPv6 URL");
    }
  } else {
    host = host_port.substr(0, host_port.find(']'));
  }
  check_bracketed_host(host);
}

// Rejects a non-ASCII network location whose NFKC form grows a delimiter (such
// as U+2100 becoming "a/c"), which would change where the host ends.
void check_netloc_nfkc(std::string_view netloc) {
  if (std::all_of(netloc.begin(), netloc.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return;
  std::string n;
  for (char c : netloc) {
    if (c != '@' && c != ':' && c != '#' && c != '?') n += c;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) return;
  const icu::UnicodeString source = icu::UnicodeString::fromUTF8(n);
  const icu::UnicodeString normalised = nfkc->normalize(source, status);
  if (U_FAILURE(status) || normalised == source) return;
  std::string out;
  normalised.toUTF8String(out);
  if (out.find_first_of("/?#@:") != std::string::npos) {
    throw ValueError("netloc '" + std::string(netloc) + "' contains invalid characters under NFKC normalization");
  }
}

// The bytes form-encoding keeps: ASCII letters, digits and "_.-~".
constexpr std::array<bool, 256> KEEPS_UNENCODED = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-' || c == '~';
  }
  return t;
}();

void quote_plus(std::string_view s, std::string& out) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::size_t i = 0;
  while (i < s.size()) {
    // Bytes that stay are copied a run at a time.
    std::size_t run = i;
    while (run < s.size() && KEEPS_UNENCODED[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s.data() + i, run - i);
    if (run == s.size()) break;
    const auto c = static_cast<unsigned char>(s[run]);
    if (c == ' ') {
      out += '+';
    } else {
      const char esc[3] = {'%', HEX[c >> 4], HEX[c & 0xF]};
      out.append(esc, 3);
    }
    i = run + 1;
  }
}

// Whether `s` holds "+" or "%", the bytes that make a query part decode to
// something else; parts are short, so one loop beats two searches.
bool needs_decoding(std::string_view s) noexcept {
  for (char c : s)
    if (c == '+' || c == '%') return true;
  return false;
}

// Whether `s` holds a tab, CR or LF: eight bytes at a time, each word tested
// for a byte equal to one of the three (the classic zero-byte test on the
// word XOR the byte repeated).
bool has_tab_or_newline(std::string_view s) noexcept {
  constexpr std::uint64_t ONES = 0x0101010101010101ull;
  constexpr std::uint64_t HIGHS = 0x8080808080808080ull;
  const auto has_byte = [](std::uint64_t w, unsigned char b) {
    const std::uint64_t x = w ^ (ONES * b);
    return ((x - ONES) & ~x & HIGHS) != 0;
  };
  // Any byte below 14 (exact for that bound): only such words are tested for
  // the three bytes themselves.
  const auto has_low = [](std::uint64_t w) { return ((w - ONES * 14) & ~w & HIGHS) != 0; };
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (has_low(w) && (has_byte(w, '\t') || has_byte(w, '\r') || has_byte(w, '\n'))) return true;
  }
  for (; i < s.size(); ++i) {
    if (s[i] == '\t' || s[i] == '\r' || s[i] == '\n') return true;
  }
  return false;
}

// Length of the scheme before the first ":", or 0 when the text before it is
// not a scheme (empty, not starting with a letter, or other characters).
std::size_t scheme_length(std::string_view s) noexcept {
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(s[0])) return 0;
  const std::string_view name = s.substr(0, colon);
  return std::all_of(name.begin(), name.end(), is_scheme_char) ? colon : 0;
}

}  // namespace

void detail::split_url(std::string_view link, UrlViews& out) {
  // Leading C0 controls and spaces go; tab, CR and LF go everywhere.
  std::size_t start = 0;
  while (start < link.size() && static_cast<unsigned char>(link[start]) <= 0x20) ++start;
  link.remove_prefix(start);
  // Most links hold none of the three: then no copy is needed.
  if (has_tab_or_newline(link)) {
    std::string& url = out.storage;
    url.clear();
    url.reserve(link.size());
    for (char c : link) {
      if (c != '\t' && c != '\r' && c != '\n') url += c;
    }
    link = url;
  }

  out.scheme = out.netloc = out.path = out.params = out.query = out.fragment = {};
  std::string_view rest = link;
  if (const std::size_t colon = scheme_length(rest); colon > 0) {
    const std::string_view scheme = rest.substr(0, colon);
    if (std::any_of(scheme.begin(), scheme.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      out.scheme_storage.assign(scheme);
      for (char& c : out.scheme_storage) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      out.scheme = out.scheme_storage;
    } else {
      out.scheme = scheme;
    }
    rest.remove_prefix(colon + 1);
  }
  if (rest.substr(0, 2) == "//") {
    // The network location ends at "/", "?" or "#"; a plain loop, as
    // find_first_of would look each character up in the set.
    std::size_t end = 2;
    while (end < rest.size() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#') ++end;
    out.netloc = rest.substr(2, end - 2);
    rest = rest.substr(end);
    const bool open = contains(out.netloc, '[');
    const bool close = contains(out.netloc, ']');
    if (open != close) throw ValueError("Invalid IPv6 URL");
    if (open) check_bracketed_netloc(out.netloc);
  }
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    out.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    out.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  check_netloc_nfkc(out.netloc);

  if (contains(rest, ';') && std::find(USES_PARAMS.begin(), USES_PARAMS.end(), out.scheme) != USES_PARAMS.end()) {
    const std::size_t slash = rest.rfind('/');
    const std::size_t semi = rest.find(';', slash == std::string_view::npos ? 0 : slash);
    if (semi != std::string_view::npos) {
      out.params = rest.substr(semi + 1);
      rest = rest.substr(0, semi);
    }
  }
  out.path = rest;
}

ParsedUrl urlparse(std::string_view link) {
  detail::UrlViews v;
  detail::split_url(link, v);
  ParsedUrl parts;
  parts.scheme.assign(v.scheme);
  parts.netloc.assign(v.netloc);
  parts.path.assign(v.path);
  parts.params.assign(v.params);
  parts.query.assign(v.query);
  parts.fragment.assign(v.fragment);
  return parts;
}

std::string urlunparse(const ParsedUrl& parts) {
  std::string out;
  out.reserve(parts.scheme.size() + parts.netloc.size() + parts.path.size() + parts.params.size() +
              parts.query.size() + parts.fragment.size() + 8);
  if (!parts.scheme.empty()) {
    out += parts.scheme;
    out += ':';
  }
  if (!parts.netloc.empty()) {
    out += "//";
    out += parts.netloc;
    if (!parts.path.empty() && parts.path.front() != '/') out += '/';
  }
  out += parts.path;
  if (!parts.params.empty()) {
    out += ';';
    out += parts.params;
  }
  if (!parts.query.empty()) {
    out += '?';
    out += parts.query;
  }
  if (!parts.fragment.empty()) {
    out += '#';
    out += parts.fragment;
  }
  return out;
}

std::string unquote(std::string_view s) {
  if (!contains(s, '%')) return std::string(s);
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // The text up to the next "%" is copied in one piece.
    const std::size_t pct = std::min(s.find('%', i), s.size());
    bytes.append(s.data() + i, pct - i);
    i = pct;
    if (i == s.size()) break;
    if (i + 2 < s.size() && is_hex_digit(s[i + 1]) && is_hex_digit(s[i + 2])) {
      bytes += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 3;
    } else {
      bytes += '%';
      ++i;
    }
  }
  // Percent-decoded bytes cannot join a literal character's sequence (a literal
  // starts with a lead byte), so repairing the whole equals decoding per run.
  if (text::is_valid_utf8(bytes)) return bytes;
  return text::repair_utf8(bytes);
}

QueryMap parse_qs(std::string_view query) {
  QueryMap map;
  // Names are looked up by a scan while there are few, by an index after.
  constexpr std::size_t SCAN_LIMIT = 16;
  std::unordered_map<std::string, std::size_t> index;
  const auto decode = [](std::string_view part) {
    if (!contains(part, '+')) return unquote(part);
    std::string s(part);
    std::replace(s.begin(), s.end(), '+', ' ');
    return unquote(s);
  };
  detail::for_each_query_field(query, [&](std::string_view raw_name, std::string_view raw_value) {
    std::string name = decode(raw_name);
    std::string value = decode(raw_value);
    // An index keeps links with very many names linear.
    std::size_t at = map.size();
    if (map.size() <= SCAN_LIMIT) {
      for (std::size_t i = 0; i < map.size(); ++i) {
        if (map[i].first == name) {
          at = i;
          break;
        }
      }
    } else {
      if (index.empty()) {
        for (std::size_t i = 0; i < map.size(); ++i) index.try_emplace(map[i].first, i);
      }
      at = index.try_emplace(name, map.size()).first->second;
    }
    if (at == map.size()) {
      map.emplace_back(std::move(name), std::vector<std::string>{});
      map.back().second.push_back(std::move(value));
    } else {
      map[at].second.push_back(std::move(value));
    }
    return true;
  });
  return map;
}

std::string urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!first) out += '&';
    first = false;
    quote_plus(name, out);
    out += '=';
    quote_plus(value, out);
  }
  return out;
}

namespace {

template <typename Drop>
void append_reencoded(std::string_view query, const Drop& drop, std::string& out) {
  // Beyond this many fields the map keeps the grouping linear.
  constexpr std::size_t FEW_FIELDS = 32;
  const std::size_t max_fields = static_cast<std::size_t>(std::count(query.begin(), query.end(), '&')) + 1;
  if (max_fields > FEW_FIELDS) {
    std::vector<std::pair<std::string, std::string>> kept;
    for (auto& [name, values] : parse_qs(query)) {
      if (drop(name)) continue;
      for (auto& value : values) kept.emplace_back(name, std::move(value));
    }
    out += urlencode(kept);
    return;
  }

  // A part without "+" and "%" decodes to itself: it is used in place.
  std::vector<std::string> decoded;
  const auto decode = [&](std::string_view part) -> std::string_view {
    if (!needs_decoding(part)) return part;
    if (decoded.capacity() == 0) decoded.reserve(2 * max_fields);  // never reallocates: views stay valid
    std::string t(part);
    std::replace(t.begin(), t.end(), '+', ' ');
    decoded.push_back(unquote(t));
    return decoded.back();
  };
  struct Field {
    std::string_view name, value;
    bool done;
  };
  std::array<Field, FEW_FIELDS> fields;  // left uninitialised: only the first `count` are used
  std::size_t count = 0;
  detail::for_each_query_field(query, [&](std::string_view raw_name, std::string_view raw_value) {
    const std::string_view name = decode(raw_name);
    fields[count++] = {name, decode(raw_value), false};
    return true;
  });
  const std::size_t mark = out.size();
  const auto emit = [&](const Field& f) {
    if (out.size() != mark) out += '&';
    quote_plus(f.name, out);
    out += '=';
    quote_plus(f.value, out);
  };
  for (std::size_t i = 0; i < count; ++i) {
    if (fields[i].done) continue;
    // A name's first field: the name's values follow in order.
    const bool dropped = drop(fields[i].name);
    for (std::size_t j = i; j < count; ++j) {
      if (fields[j].done || fields[j].name != fields[i].name) continue;
      fields[j].done = true;
      if (dropped) continue;
      emit(fields[j]);
    }
  }
}

}  // namespace

std::string reencode_query(std::string_view query, const std::function<bool(std::string_view)>& drop) {
  std::string out;
  out.reserve(query.size() + 8);
  append_reencoded(query, drop, out);
  return out;
}

void detail::append_reencoded_query(std::string_view query, bool (*drop)(std::string_view), std::string& out) {
  append_reencoded(query, drop, out);
}

}  // namespace quorvant::platform::url
