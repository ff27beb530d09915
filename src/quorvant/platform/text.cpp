// Text helpers. Pure-ASCII text takes fast paths; everything else goes
// through ICU's root-locale case mapping, which equals the host's.
#include "quorvant/platform/text.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "quorvant/platform/ascii.hpp"
#include "quorvant/platform/scan.hpp"

namespace quorvant::platform::text {

namespace {

// Trims, splits, re-cases and searches UTF-8 text, keeping nothing between calls. The scanning
// functions step by whole code points: decode_utf8 and decode_utf8_back move the index they are
// given, so callers save the old index when they need a character's bounds. Whole-text case
// mapping hands ICU the full string, while title maps one code point at a time and so has to look
// up a sigma's neighbours itself through sigma_lower.
enum class Mapping { lower, upper, title };

// Full case mapping of `s` with ICU's root locale.
std::string icu_map(std::string_view s, Mapping how, uint32_t options = 0) {
  std::string out;
  // Mapping can lengthen text: U+0130 takes two bytes and its lower case three. The extra quarter
  // only saves reallocations, as the sink appends to a growing string.
  out.reserve(s.size() + s.size() / 4 + 4);
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode err = U_ZERO_ERROR;
  icu::StringPiece piece(s.data(), static_cast<int32_t>(s.size()));
  switch (how) {
    case Mapping::lower: icu::CaseMap::utf8ToLower("", options, piece, sink, nullptr, err); break;
    case Mapping::upper: icu::CaseMap::utf8ToUpper("", options, piece, sink, nullptr, err); break;
    case Mapping::title:
      icu::CaseMap::utf8ToTitle("", options, nullptr, piece, sink, nullptr, err);
      break;
  }
  // On an ICU error the input comes back unmapped, and whatever reached the sink is dropped.
  if (U_FAILURE(err)) return std::string(s);
  return out;
}

[[nodiscard]] bool is_cased(char32_t c) noexcept { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED); }
[[nodiscard]] bool is_case_ignorable(char32_t c) noexcept {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASE_IGNORABLE);
}

// The host's lower case of a capital sigma at byte `at`: final form when a
// cased letter precedes it and none follows (skipping case-ignorables).
std::string_view sigma_lower(std::string_view s, std::size_t at, std::size_t after) noexcept {
  bool before = false;
  std::size_t j = at;
  while (j > 0) {
    char32_t c = decode_utf8_back(s, j);
    if (is_case_ignorable(c)) continue;
    before = is_cased(c);
    break;
  }
  // A sigma that starts the text or follows a space is not word-final, whatever comes after it.
  if (!before) return "\u03c3";
  std::size_t k = after;
  // In "ΑΣ.Β" the full stop is case-ignorable, so the scan passes it, meets Β and gives σ; in
  // "ΑΣ." it runs off the end and gives ς.
  while (k < s.size()) {
    char32_t c = decode_utf8(s, k);
    if (is_case_ignorable(c)) continue;
    if (is_cased(c)) return "\u03c3";
    break;
  }
  return "\u03c2";
}

}  // namespace

std::size_t length(std::string_view s) noexcept {
  std::size_t n = 0;
  // Each code point has exactly one byte that is not a continuation, so the two bytes of "é" add
  // 1.
  for (char c : s) n += !is_utf8_continuation(c);
  return n;
}

std::string_view strip(std::string_view s) noexcept {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t next = b;
    if (!is_space(decode_utf8(s, next))) break;
    b = next;
  }
  std::size_t e = s.size();
  // Stopping at b matters for text that is all whitespace: the first loop has then moved b to the
  // end, and the result is an empty view.
  while (e > b) {
    std::size_t prev = e;
    if (!is_space(decode_utf8_back(s, prev))) break;
    e = prev;
  }
  return s.substr(b, e - b);
}

std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> parts;
  // While word is npos the scan is between words; otherwise it is the byte where the current word
  // began.
  std::size_t i = 0, word = std::string_view::npos;
  while (i < s.size()) {
    std::size_t at = i;
    char32_t c = decode_utf8(s, i);
    if (is_space(c)) {
      if (word != std::string_view::npos) {
        parts.push_back(s.substr(word, at - word));
        word = std::string_view::npos;
      }
    } else if (word == std::string_view::npos) {
      word = at;
    }
  }
  // A word that reaches the end of the text has no whitespace after it to close it.
  if (word != std::string_view::npos) parts.push_back(s.substr(word));
  return parts;
}

std::string collapse_whitespace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::string_view w : split(s)) {
    // Since split gives no empty pieces, out is empty only before the first word.
    if (!out.empty()) out += ' ';
    out.append(w);
  }
  return out;
}

std::string lower(std::string_view s) {
  if (ascii::is_ascii(s)) {
    std::string out(s);
    for (char& c : out) c = ascii::to_lower(c);
    return out;
  }
  return icu_map(s, Mapping::lower);
}

std::string upper(std::string_view s) {
  if (ascii::is_ascii(s)) {
    std::string out(s);
    for (char& c : out) c = ascii::to_upper(c);
    return out;
  }
  return icu_map(s, Mapping::upper);
}

std::string title(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 4);
  if (ascii::is_ascii(s)) {
    bool prev_cased = false;
    for (char c : s) {
      const bool up = ascii::is_upper(c), low = ascii::is_lower(c);
      if (prev_cased && up) c = ascii::to_lower(c);
      if (!prev_cased && low) c = ascii::to_upper(c);
      out += c;
      // An apostrophe is neither, so the letter after it is capitalised: "don't" gives "Don'T".
      prev_cased = up || low;
    }
    return out;
  }
  // A cased character after a non-cased one takes its full title-case
  // mapping; every other character its full lower case.
  bool prev_cased = false;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    char32_t c = decode_utf8(s, i);
    std::string_view one = s.substr(at, i - at);
    if (prev_cased) {
      // ICU would see the sigma alone in a one-character piece and could not tell that it ends a
      // word.
      if (c == 0x3A3) {
        out.append(sigma_lower(s, at, i));
      } else {
        out.append(icu_map(one, Mapping::lower));
      }
    } else {
      // The flags make ICU title-case this piece from its very first character, without searching
      // for a word start; "ß" gives "Ss".
      out.append(icu_map(one, Mapping::title, U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_BREAK_ADJUSTMENT |
                                                   U_TITLECASE_NO_LOWERCASE));
    }
    prev_cased = is_cased(c);
  }
  return out;
}

bool lower_contains(std::string_view hay, std::string_view needle) {
  const bool needle_ascii_lower = ascii::is_ascii(needle) && std::none_of(needle.begin(), needle.end(), ascii::is_upper);
  // Such needles need the real lowered text; one with an ASCII capital is never found there.
  if (!needle_ascii_lower) return lower(hay).find(needle) != std::string::npos;
  // find_caseless requires a non-empty needle, so the empty one is answered first, as contained in
  // any text.
  return needle.empty() || scan::find_caseless(hay, needle, 0, scan::Caseless::lower) != scan::npos;
}

}  // namespace quorvant::platform::text
