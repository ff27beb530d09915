// HTML5 character-reference decoding, as Python's html.unescape does it. The
// reference grammar is scanned by hand: a reference starts at '&' and is one
// of "#" digits, "#x" hex digits (each with an optional ';'), or a name of 1
// to 32 characters other than tab, LF, FF, space, '<', '&', '#' and ';',
// with an optional ';'.
#include "quorvant/platform/html_unescape.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "quorvant/platform/ascii.hpp"
#include "quorvant/platform/text.hpp"

namespace quorvant::platform {

namespace {

struct HtmlEntity {
  std::string_view name;
  std::string_view value;
};

#include "quorvant/platform/html_entities.inc"

constexpr bool table_is_sorted() {
  for (std::size_t i = 1; i < HTML_ENTITY_COUNT; ++i) {
    if (!(HTML_ENTITIES[i - 1].name < HTML_ENTITIES[i].name)) return false;
  }
  return true;
}
static_assert(table_is_sorted(), "html_entities.inc must be sorted by name");

const HtmlEntity* find_entity(std::string_view name) noexcept {
  const HtmlEntity* first = HTML_ENTITIES;
  const HtmlEntity* last = HTML_ENTITIES + HTML_ENTITY_COUNT;
  const HtmlEntity* it = std::lower_bound(
      first, last, name, [](const HtmlEntity& e, std::string_view n) { return e.name < n; });
  return it != last && it->name == name ? it : nullptr;
}

// Code points above this are all decoded alike (U+FFFD), so numbers saturate
// here instead of overflowing.
constexpr unsigned long NUMBER_CAP = 0x110000;

using text::append_utf8;

// Numbers that HTML5 maps to another character: NUL, CR and the C1 range read
// as windows-1252 (the five unassigned ones stay themselves).
constexpr char32_t C1_MAP[32] = {
    0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
    0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178,
};

// Code points that a numeric reference may not produce: they are dropped.
bool is_dropped_code_point(unsigned long n) noexcept {
  if ((n >= 0x01 && n <= 0x08) || n == 0x0B || (n >= 0x0E && n <= 0x1F)) return true;
  if (n >= 0x7F && n <= 0x9F) return true;
  if (n >= 0xFDD0 && n <= 0xFDEF) return true;
  return (n & 0xFFFE) == 0xFFFE;  // U+xFFFE and U+xFFFF of every plane
}

void append_numeric(std::string& out, unsigned long n) {
  if (n == 0x00) {
    append_utf8(out, 0xFFFD);
  } else if (n == 0x0D) {
    out.push_back('\r');
  } else if (n >= 0x80 && n <= 0x9F) {
    append_utf8(out, C1_MAP[n - 0x80]);
  } else if ((n >= 0xD800 && n <= 0xDFFF) || n > 0x10FFFF) {
    append_utf8(out, 0xFFFD);
  } else if (!is_dropped_code_point(n)) {
    append_utf8(out, static_cast<char32_t>(n));
  }
}

constexpr bool ends_name(char c) noexcept {
  return c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' ||
         c == ';';
}

// Decodes the reference whose '&' is at `amp`; returns the index just past
// it, or `amp` itself when no reference starts there.
std::size_t decode_at(std::string_view s, std::size_t amp, std::string& out) {
  const std::size_t n = s.size();
  std::size_t i = amp + 1;
  if (i < n && s[i] == '#') {
    std::size_t j = i + 1;
    unsigned long value = 0;
    if (j < n && ascii::is_digit(s[j])) {
      for (; j < n && ascii::is_digit(s[j]); ++j) {
        value = std::min(value * 10 + static_cast<unsigned long>(s[j] - '0'), NUMBER_CAP);
      }
    } else if (j + 1 < n && (s[j] == 'x' || s[j] == 'X') && ascii::hex_value(s[j + 1]) >= 0) {
      for (++j; j < n && ascii::hex_value(s[j]) >= 0; ++j) {
        value = std::min(value * 16 + static_cast<unsigned long>(ascii::hex_value(s[j])), NUMBER_CAP);
      }
    } else {
      return amp;
    }
    if (j < n && s[j] == ';') ++j;
    append_numeric(out, value);
    return j;
  }

  // A name of up to 32 characters; every table name is ASCII, so only its
  // ASCII prefix can ever match a table entry.
  std::size_t j = i;
  std::size_t chars = 0;
  std::size_t ascii_chars = 0;
  bool ascii_so_far = true;
  while (j < n && chars < HTML_ENTITY_MAX_NAME && !ends_name(s[j])) {
    if (static_cast<unsigned char>(s[j]) >= 0x80) {
      ascii_so_far = false;
      ++j;
      while (j < n && text::is_utf8_continuation(s[j])) ++j;
    } else {
      ++j;
      if (ascii_so_far) ++ascii_chars;
    }
    ++chars;
  }
  if (chars == 0) return amp;
  bool semicolon = j < n && s[j] == ';';
  if (semicolon) {
    ++j;
    ++chars;
    if (ascii_so_far) ++ascii_chars;
  }
  std::string_view ref = s.substr(i, j - i);
  if (ascii_so_far) {
    if (const HtmlEntity* e = find_entity(ref)) {
      out.append(e->value);
      return j;
    }
  }
  // The longest prefix (at least two characters, shorter than the whole)
  // that the table holds, followed by the rest as it is.
  for (std::size_t x = std::min(chars - 1, ascii_chars); x >= 2; --x) {
    if (const HtmlEntity* e = find_entity(ref.substr(0, x))) {
      out.append(e->value);
      out.append(ref.substr(x));
      return j;
    }
  }
  out.push_back('&');
  out.append(ref);
  return j;
}

}  // namespace

std::string html_unescape(std::string_view s) {
  if (s.empty()) return {};
  const char* data = s.data();
  const void* hit = std::memchr(data, '&', s.size());
  if (hit == nullptr) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t copied = 0;
  while (hit != nullptr) {
    auto amp = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    out.append(data + copied, amp - copied);
    std::size_t next = decode_at(s, amp, out);
    if (next == amp) {
      out.push_back('&');
      next = amp + 1;
    }
    copied = next;
    hit = next < s.size() ? std::memchr(data + next, '&', s.size() - next) : nullptr;
  }
  out.append(data + copied, s.size() - copied);
  return out;
}

}  // namespace quorvant::platform
