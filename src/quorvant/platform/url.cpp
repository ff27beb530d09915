#include "quorvant/platform/url.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <emmintrin.h>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <boost/container/small_vector.hpp>

#include "quorvant/errors.hpp"
#include "quorvant/platform/ascii.hpp"
#include "quorvant/platform/detail/url_views.hpp"
#include "quorvant/platform/text.hpp"

namespace quorvant::platform::url {

namespace {


// Schemes whose last path segment may carry ";params" (urllib's uses_params).
constexpr std::array<std::string_view, 16> USES_PARAMS{
    "",     "ftp",   "hdl",   "prospero", "http", "imap", "https", "shttp",
    "rtsp", "rtsps", "rtspu", "sip",      "sips", "mms",  "sftp",  "tel"};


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
    if (!std::all_of(octet.begin(), octet.end(), ascii::is_digit)) return false;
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
  return s.size() <= 4 && std::all_of(s.begin(), s.end(), ascii::is_hex_digit);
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
    while (i < host.size() && ascii::is_hex_digit(host[i])) ++i;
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
  if (ascii::is_ascii(netloc)) return;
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
    t[c] = ascii::is_alnum(static_cast<char>(c)) || c == '_' || c == '.' || c == '-' || c == '~';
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

// Whether `s` holds a tab, CR or LF: sixteen bytes at a time, and a text
// shorter than that eight at a time, each word tested for a byte equal to one
// of the three (the classic zero-byte test on the word XOR the byte repeated).
bool has_tab_or_newline(std::string_view s) noexcept {
  std::size_t i = 0;
  if (s.size() >= 16) {
    const __m128i tab = _mm_set1_epi8('\t');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    const auto hit = [&](std::size_t at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
      return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, cr)),
                                            _mm_cmpeq_epi8(v, lf))) != 0;
    };
    for (; i + 16 <= s.size(); i += 16) {
      if (hit(i)) return true;
    }
    // The last sixteen bytes, overlapping those already seen.
    return i < s.size() && hit(s.size() - 16);
  }
  constexpr std::uint64_t ONES = 0x0101010101010101ull;
  constexpr std::uint64_t HIGHS = 0x8080808080808080ull;
  const auto has_byte = [](std::uint64_t w, unsigned char b) {
    const std::uint64_t x = w ^ (ONES * b);
    return ((x - ONES) & ~x & HIGHS) != 0;
  };
  // Any byte below 14 (exact for that bound): only such words are tested for
  // the three bytes themselves.
  const auto has_low = [](std::uint64_t w) { return ((w - ONES * 14) & ~w & HIGHS) != 0; };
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

// The first position from `i` on whose byte is "+" or "%", or `n`.
std::size_t find_plus_or_percent(const char* p, std::size_t i, std::size_t n) noexcept {
  const __m128i plus = _mm_set1_epi8('+');
  const __m128i percent = _mm_set1_epi8('%');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const int m = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, plus), _mm_cmpeq_epi8(v, percent)));
    if (m != 0) return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(m)));
  }
  while (i < n && p[i] != '+' && p[i] != '%') ++i;
  return i;
}

// Byte classes for splitting: what ends a network location, the brackets, and
// the bytes outside ASCII (which call for the NFKC check).
enum : unsigned char { NETLOC_END = 1, OPEN_BRACKET = 2, CLOSE_BRACKET = 4, NON_ASCII = 8, SCHEME_CHAR = 16 };
constexpr std::array<unsigned char, 256> SPLIT_CLASS = [] {
  std::array<unsigned char, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    unsigned char k = 0;
    if (c == '/' || c == '?' || c == '#') k |= NETLOC_END;
    if (c == '[') k |= OPEN_BRACKET;
    if (c == ']') k |= CLOSE_BRACKET;
    if (c >= 0x80) k |= NON_ASCII;
    if (ascii::is_alnum(static_cast<char>(c)) || c == '+' || c == '-' || c == '.') {
      k |= SCHEME_CHAR;
    }
    t[c] = k;
  }
  return t;
}();

}  // namespace

unsigned detail::link_bytes(std::string_view link) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(link.data());
  const std::size_t n = link.size();
  std::size_t i = 0;
  unsigned kinds = 0;
  if (n >= 16) {
    // Bytes up to CR (0x0D) are rare in links: only when one is seen are the
    // three looked for among them.
    const __m128i cr = _mm_set1_epi8('\r');
    __m128i high = _mm_setzero_si128();
    __m128i low = _mm_setzero_si128();
    const auto take = [&](std::size_t at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      high = _mm_or_si128(high, v);
      low = _mm_or_si128(low, _mm_cmpeq_epi8(_mm_min_epu8(v, cr), v));
    };
    for (; i + 16 <= n; i += 16) take(i);
    // The last sixteen bytes, overlapping those already seen.
    if (i < n) take(n - 16);
    if (_mm_movemask_epi8(high) != 0) kinds |= LINK_NON_ASCII;
    if (_mm_movemask_epi8(low) != 0 && has_tab_or_newline(link)) kinds |= LINK_TAB_OR_NEWLINE;
    return kinds;
  }
  for (; i < n; ++i) {
    if (p[i] >= 0x80) kinds |= LINK_NON_ASCII;
    if (p[i] == '\t' || p[i] == '\r' || p[i] == '\n') kinds |= LINK_TAB_OR_NEWLINE;
  }
  return kinds;
}

void detail::split_url(std::string_view link, UrlViews& out) { split_url(link, out, has_tab_or_newline(link)); }

void detail::split_url(std::string_view link, UrlViews& out, bool tabs) {
  // Leading C0 controls and spaces go; tab, CR and LF go everywhere.
  std::size_t start = 0;
  while (start < link.size() && static_cast<unsigned char>(link[start]) <= 0x20) ++start;
  link.remove_prefix(start);
  // Most links hold none of the three: then no copy is needed.
  if (tabs) {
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
  // A scheme is a letter and scheme characters up to the first ":".
  if (!rest.empty() && ascii::is_alpha(rest[0])) {
    // Most links begin "https:" or "http:"; others are scanned.
    std::size_t colon = 1;
    if (rest.starts_with("https:")) {
      colon = 5;
    } else if (rest.starts_with("http:")) {
      colon = 4;
    } else {
      while (colon < rest.size() && (SPLIT_CLASS[static_cast<unsigned char>(rest[colon])] & SCHEME_CHAR) != 0) ++colon;
    }
    if (colon < rest.size() && rest[colon] == ':') {
      const std::string_view scheme = rest.substr(0, colon);
      if (std::any_of(scheme.begin(), scheme.end(), ascii::is_upper)) {
        out.scheme_storage.assign(scheme);
        for (char& c : out.scheme_storage) c = ascii::to_lower(c);
        out.scheme = out.scheme_storage;
      } else {
        out.scheme = scheme;
      }
      rest.remove_prefix(colon + 1);
    }
  }
  bool ascii_netloc = true;
  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    // The network location ends at "/", "?" or "#"; the same loop notes
    // brackets and bytes outside ASCII.
    std::size_t end = 2;
    unsigned seen = 0;
    // Sixteen bytes at a time while they hold no bracket and no byte outside
    // ASCII; the plain loop below takes over from the block that does.
    const __m128i slash = _mm_set1_epi8('/');
    const __m128i question = _mm_set1_epi8('?');
    const __m128i hash = _mm_set1_epi8('#');
    const __m128i open_v = _mm_set1_epi8('[');
    const __m128i close_v = _mm_set1_epi8(']');
    while (end + 16 <= rest.size()) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rest.data() + end));
      const auto stop = static_cast<unsigned>(_mm_movemask_epi8(
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, slash), _mm_cmpeq_epi8(v, question)), _mm_cmpeq_epi8(v, hash))));
      const auto marks = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, open_v), _mm_cmpeq_epi8(v, close_v)), v)));
      const unsigned before_stop = stop == 0 ? 0xFFFFu : (1u << std::countr_zero(stop)) - 1;
      if ((marks & before_stop) != 0) break;
      if (stop != 0) {
        end += static_cast<std::size_t>(std::countr_zero(stop));
        break;
      }
      end += 16;
    }
    while (end < rest.size()) {
      const unsigned k = SPLIT_CLASS[static_cast<unsigned char>(rest[end])];
      if ((k & NETLOC_END) != 0) break;
      seen |= k;
      ++end;
    }
    out.netloc = rest.substr(2, end - 2);
    rest = rest.substr(end);
    const bool open = (seen & OPEN_BRACKET) != 0;
    const bool close = (seen & CLOSE_BRACKET) != 0;
    if (open != close) throw ValueError("Invalid IPv6 URL");
    if (open) check_bracketed_netloc(out.netloc);
    ascii_netloc = (seen & NON_ASCII) == 0;
  }
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    out.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    out.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!ascii_netloc) check_netloc_nfkc(out.netloc);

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

void detail::append_url_head(const UrlViews& v, std::string& out) {
  const bool slash = !v.netloc.empty() && !v.path.empty() && v.path.front() != '/';
  const std::size_t head = (v.scheme.empty() ? 0 : v.scheme.size() + 1) + (v.netloc.empty() ? 0 : v.netloc.size() + 2) +
                           (slash ? 1 : 0) + v.path.size() + (v.params.empty() ? 0 : v.params.size() + 1);
  // Usually "scheme://netloc/path;params" stands in the link as it is
  // written back (a lower-case scheme, no "/" inserted): one copy then.
  const bool contiguous = !v.scheme.empty() && !v.netloc.empty() && !slash &&
                          v.scheme.data() != v.scheme_storage.data() &&
                          v.netloc.data() == v.scheme.data() + v.scheme.size() + 3 &&
                          v.path.data() == v.netloc.data() + v.netloc.size() &&
                          (v.params.empty() || v.params.data() == v.path.data() + v.path.size() + 1);
  if (contiguous) {
    out.append(v.scheme.data(), head);
    return;
  }
  const std::size_t at = out.size();
  out.resize(at + head);
  char* w = out.data() + at;
  const auto put = [&w](std::string_view piece) {
    if (!piece.empty()) std::memcpy(w, piece.data(), piece.size());
    w += piece.size();
  };
  if (!v.scheme.empty()) {
    put(v.scheme);
    *w++ = ':';
  }
  if (!v.netloc.empty()) {
    put("//");
    put(v.netloc);
    if (slash) *w++ = '/';
  }
  put(v.path);
  if (!v.params.empty()) {
    *w++ = ';';
    put(v.params);
  }
}

std::string detail::urlunparse(const UrlViews& parts) {
  std::string out;
  append_url_head(parts, out);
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

std::string_view detail::decode_form_part(std::string_view part, std::span<char> buffer, std::string& storage) {
  std::size_t i = find_plus_or_percent(part.data(), 0, part.size());
  if (i == part.size()) return part;
  // Decoding never lengthens: "+" gives one byte, an escape one for three.
  char* out = buffer.data();
  if (part.size() > buffer.size()) {
    storage.resize(part.size());
    out = storage.data();
  }
  std::memcpy(out, part.data(), i);
  std::size_t n = i;
  unsigned escaped = 0;  // the escaped bytes ORed: only those can break UTF-8
  while (i < part.size()) {
    const char c = part[i];
    if (c == '+') {
      out[n++] = ' ';
      ++i;
    } else if (i + 2 < part.size() && ascii::is_hex_digit(part[i + 1]) && ascii::is_hex_digit(part[i + 2])) {
      const int b = ascii::hex_value(part[i + 1]) * 16 + ascii::hex_value(part[i + 2]);
      escaped |= static_cast<unsigned>(b);
      out[n++] = static_cast<char>(b);
      i += 3;
    } else {
      out[n++] = '%';
      ++i;
    }
    // The text up to the next "+" or "%" is copied sixteen bytes at a time,
    // each block stored whole (the output has room, as it is at most as long
    // as the input) and the store's tail overwritten later.
    const __m128i plus = _mm_set1_epi8('+');
    const __m128i percent = _mm_set1_epi8('%');
    bool found = false;
    while (i + 16 <= part.size()) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(part.data() + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), v);
      const int m = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, plus), _mm_cmpeq_epi8(v, percent)));
      if (m != 0) {
        const auto k = static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(m)));
        i += k;
        n += k;
        found = true;
        break;
      }
      i += 16;
      n += 16;
    }
    if (found) continue;
    while (i < part.size() && part[i] != '+' && part[i] != '%') out[n++] = part[i++];
  }
  const std::string_view bytes(out, n);
  // Literal text is whole UTF-8 sequences, and ASCII escapes cannot split one.
  if (escaped >= 0x80 && !text::is_valid_utf8(bytes)) {
    storage = text::repair_utf8(bytes);
    return storage;
  }
  if (out == storage.data()) {
    storage.resize(n);
    return storage;
  }
  return bytes;
}

namespace {

constexpr std::array<bool, 256> UPPER_HEX = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < 256; ++c) t[c] = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
  return t;
}();

// The bytes among sixteen that form-encoding escapes, as bits. Each range test
// shifts the range's first byte to -128 and compares signed; bytes outside
// ASCII fall outside all.
unsigned escaped_block(const unsigned char* at) noexcept {
  const auto c = [](int v) { return _mm_set1_epi8(static_cast<char>(v)); };
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const __m128i letter = _mm_cmpgt_epi8(c(-128 + 26), _mm_add_epi8(_mm_or_si128(v, c(0x20)), c(0x80 - 'a')));
  const __m128i digit = _mm_cmpgt_epi8(c(-128 + 10), _mm_add_epi8(v, c(0x80 - '0')));
  const __m128i dash_dot = _mm_cmpgt_epi8(c(-128 + 2), _mm_add_epi8(v, c(0x80 - '-')));
  const __m128i marks = _mm_or_si128(_mm_cmpeq_epi8(v, c('_')), _mm_cmpeq_epi8(v, c('~')));
  const __m128i kept = _mm_or_si128(_mm_or_si128(letter, digit), _mm_or_si128(dash_dot, marks));
  return ~static_cast<unsigned>(_mm_movemask_epi8(kept)) & 0xFFFFu;
}

// The bytes of the 64 from `base` on (base < n) that form-encoding escapes
// (all but ASCII letters, digits and "_.-~"), as bits; the bits past the end
// of the query are set. A short tail in a query of sixteen bytes or more is
// read as the query's last sixteen bytes, shifted past those already seen.
std::uint64_t escaped_mask(const unsigned char* p, std::size_t n, std::size_t base) noexcept {
  const std::size_t avail = std::min<std::size_t>(64, n - base);
  std::uint64_t m = 0;
  std::size_t j = 0;
  for (; j + 16 <= avail; j += 16) m |= std::uint64_t{escaped_block(p + base + j)} << j;
  if (j < avail && n >= 16) {
    const std::size_t back = 16 - (avail - j);
    m |= std::uint64_t{escaped_block(p + base + j - back) >> back} << j;
    j = avail;
  }
  for (; j < avail; ++j) m |= std::uint64_t{!KEEPS_UNENCODED[p[base + j]]} << j;
  if (avail < 64) m |= ~std::uint64_t{0} << avail;
  return m;
}

// The end of the escapes at `i` when they are an escape, with upper-case hex
// digits, of a byte that encoding escapes (neither unreserved nor a space),
// followed, for a lead byte outside ASCII, by escapes of the continuation
// bytes of a well-formed UTF-8 sequence; else 0.
std::size_t escape_run(const unsigned char* p, std::size_t i, std::size_t n) noexcept {
  const auto escaped = [p, n](std::size_t at, unsigned char& b) {
    if (at + 2 >= n || p[at] != '%' || !UPPER_HEX[p[at + 1]] || !UPPER_HEX[p[at + 2]]) return false;
    b = static_cast<unsigned char>(ascii::hex_value(static_cast<char>(p[at + 1])) * 16 +
                                   ascii::hex_value(static_cast<char>(p[at + 2])));
    return !KEEPS_UNENCODED[b] && b != ' ';
  };
  unsigned char b = 0;
  if (!escaped(i, b)) return 0;
  i += 3;
  if (b < 0x80) return i;
  const text::Utf8Lead lead = text::utf8_lead(b);
  if (lead.length == 0) return 0;
  unsigned char lo = lead.second_min;
  unsigned char hi = lead.second_max;
  for (unsigned due = lead.length - 1u; due > 0; --due) {
    if (!escaped(i, b) || b < lo || b > hi) return 0;
    i += 3;
    lo = 0x80;
    hi = 0xBF;
  }
  return i;
}

// How a query part reads back after decoding and form-encoding: the part
// encodes to itself exactly when it is made of unreserved bytes, "+" (a
// space), and escape runs as escape_run takes them (else decoding would put
// U+FFFD in their place, or encoding would write the byte otherwise).
// Encoding is one-to-one, so such a part is the only one that decodes to its
// text: two such names are equal after decoding exactly when equal as written.
enum class PartForm : unsigned char {
  verbatim,   // encodes to itself and decodes to itself: no "+" or "%"
  canonical,  // encodes to itself, but decodes to other text
  other,      // encodes to other text
};

// Fields up to this many are grouped by comparing names; beyond, through a
// map, so that links with very many fields stay linear.
constexpr std::size_t FEW_FIELDS = 32;

// One field of a query being re-encoded.
struct Field {
  std::string_view name;       // decoded
  std::size_t start, eq, end;  // the field's text: name [start, eq), value (eq, end)
  bool name_other;             // the name does not encode to its own text
  bool value_canonical;        // the value encodes to its own text
};

using Chains = boost::container::small_vector<std::size_t, FEW_FIELDS>;

// Where names repeat, sets `next` to the field after each field of the same
// name (`fields.size()` for none) and gives true; false when every name is
// distinct.
bool chain_names(std::span<const Field> fields, Chains& next) {
  const std::size_t count = fields.size();
  const auto link = [&](std::size_t first, std::size_t i) {
    if (next.empty()) next.assign(count, count);
    std::size_t last = first;
    while (next[last] != count) last = next[last];
    next[last] = i;
  };
  if (count <= FEW_FIELDS) {
    // Lengths first: names of the same length are rare, and only they are
    // compared byte by byte.
    for (std::size_t i = 1; i < count; ++i) {
      const std::string_view name = fields[i].name;
      for (std::size_t j = 0; j < i; ++j) {
        const std::string_view other = fields[j].name;
        if (other.size() == name.size() && std::memcmp(other.data(), name.data(), name.size()) == 0) {
          link(j, i);
          break;
        }
      }
    }
  } else {
    std::unordered_map<std::string_view, std::pair<std::size_t, std::size_t>> ends;  // first and last field
    for (std::size_t i = 0; i < count; ++i) {
      const auto [at, inserted] = ends.try_emplace(fields[i].name, i, i);
      if (inserted) continue;
      if (next.empty()) next.assign(count, count);
      next[at->second.second] = i;
      at->second.second = i;
    }
  }
  return !next.empty();
}

// One walk over the escaped bytes, 64 at a time: "&" ends a field, its first
// "=" ends the name, and "+", escapes and other bytes set the form of the
// part they are in (see PartForm). Only names that are not their own text
// are decoded, only values that do not encode to themselves are decoded and
// encoded again, and a query that comes back unchanged is copied whole.
template <typename Drop, typename DropUnreserved>
void append_reencoded(std::string_view query, const Drop& drop, const DropUnreserved& drop_unreserved,
                      std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(query.data());
  const std::size_t n = query.size();
  boost::container::small_vector<Field, FEW_FIELDS> fields;
  bool unchanged = true;  // every field kept as written
  // Decoded names; never longer than the query, so reserved once and the
  // views into it stay valid.
  std::string names;
  std::array<char, 64> name_buffer;
  std::string name_storage;
  std::size_t start = 0;
  std::size_t eq = SIZE_MAX;  // the field's first "=", if seen
  PartForm name_form = PartForm::verbatim;
  PartForm value_form = PartForm::verbatim;
  std::size_t skip = 0;  // the end of the last escape run
  // Ends the field [start, end).
  const auto finish = [&](std::size_t end) {
    if (eq == SIZE_MAX || end == eq + 1) {  // no "=", or an empty value: dropped
      unchanged = false;
      return;
    }
    std::string_view name(query.data() + start, eq - start);
    if (name_form == PartForm::verbatim) {
      if (drop_unreserved(name)) {
        unchanged = false;
        return;
      }
    } else {
      const std::string_view decoded = detail::decode_form_part(name, name_buffer, name_storage);
      if (drop(decoded)) {
        unchanged = false;
        return;
      }
      if (names.capacity() < n) names.reserve(n);
      const std::size_t at = names.size();
      names += decoded;
      name = std::string_view(names).substr(at);
    }
    const bool value_canonical = value_form != PartForm::other;
    const bool name_other = name_form == PartForm::other;
    unchanged = unchanged && value_canonical && !name_other;
    fields.push_back(Field{name, start, eq, end, name_other, value_canonical});
  };
  for (std::size_t base = 0; base < n; base += 64) {
    for (std::uint64_t m = escaped_mask(p, n, base); m != 0; m &= m - 1) {
      const std::size_t k = base + static_cast<std::size_t>(std::countr_zero(m));
      if (k >= n) break;
      if (k < skip) continue;
      const unsigned char c = p[k];
      if (c == '&') {
        finish(k);
        start = k + 1;
        eq = SIZE_MAX;
        name_form = value_form = PartForm::verbatim;
        continue;
      }
      if (c == '=' && eq == SIZE_MAX) {
        eq = k;
        continue;
      }
      PartForm& form = eq == SIZE_MAX ? name_form : value_form;
      if (form == PartForm::other) continue;
      if (c == '+') {
        form = PartForm::canonical;
      } else if (const std::size_t e = c == '%' ? escape_run(p, k, n) : 0; e != 0) {
        form = PartForm::canonical;
        skip = e;
      } else {
        form = PartForm::other;
      }
    }
  }
  finish(n);

  Chains chains;
  const bool repeated = chain_names(fields, chains);
  if (unchanged && !repeated) {
    out += query;
    return;
  }
  std::array<char, 256> value_buffer;
  std::string value_storage;
  const std::size_t mark = out.size();
  const auto emit = [&](const Field& f) {
    if (out.size() != mark) out += '&';
    if (f.name_other) {
      quote_plus(f.name, out);
      out += '=';
    } else if (f.value_canonical) {
      out.append(query.data() + f.start, f.end - f.start);
      return;
    } else {
      out.append(query.data() + f.start, f.eq + 1 - f.start);
    }
    const std::string_view value = query.substr(f.eq + 1, f.end - f.eq - 1);
    if (f.value_canonical) {
      out += value;
    } else {
      quote_plus(detail::decode_form_part(value, value_buffer, value_storage), out);
    }
  };
  if (!repeated) {
    for (const Field& f : fields) emit(f);
    return;
  }
  // A name's first field: the name's values follow in order.
  const std::size_t count = fields.size();
  boost::container::small_vector<bool, FEW_FIELDS> done(count, false);
  for (std::size_t i = 0; i < count; ++i) {
    if (done[i]) continue;
    for (std::size_t j = i; j != count; j = chains[j]) {
      done[j] = true;
      emit(fields[j]);
    }
  }
}

}  // namespace

void detail::append_reencoded_query(std::string_view query, bool (*drop)(std::string_view),
                                    bool (*drop_unreserved)(std::string_view), std::string& out) {
  append_reencoded(query, drop, drop_unreserved, out);
}

}  // namespace quorvant::platform::url
