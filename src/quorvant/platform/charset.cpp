// Picks a body's encoding (byte-order mark, header, <meta> prescan) and
// converts it to UTF-8 with ICU; UTF-8 itself goes through the host-exact
// repair so that invalid bytes become U+FFFD per maximal subpart.
#include "quorvant/platform/charset.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include "quorvant/platform/ascii.hpp"
#include "quorvant/platform/detail/charset.hpp"
#include "quorvant/platform/text.hpp"

namespace quorvant::platform::charset {

namespace {

// Compared exactly, case included, in decode_body, so the alias table must spell its UTF-8
// converter the same way.
constexpr std::string_view UTF8 = "UTF-8";

// Labels are matched without regard to case or surrounding whitespace: " Latin1 " becomes
// "latin1". Also used for the http-equiv value, which is compared in the same way.
std::string normalise_label(std::string_view label) {
  std::string out(ascii::strip_html_space(label));
  std::transform(out.begin(), out.end(), out.begin(), ascii::to_lower);
  return out;
}

// `label` has to be in the form normalise_label produces, or no lookup can reach it; `converter`
// is the name passed to ICU.
struct Alias {
  std::string_view label;
  std::string_view converter;
};

// WHATWG labels whose encoding differs from what ICU would open for the same
// name (ISO-8859-1 and ASCII are windows-1252 on the web), or that ICU does
// not know. Sorted by label for binary search.
constexpr std::array ALIASES = std::to_array<Alias>({
    {"ansi_x3.4-1968", "windows-1252"},
    {"ascii", "windows-1252"},
    {"chinese", "gb18030"},
    {"cp1252", "windows-1252"},
    {"cp1254", "windows-1254"},
    {"cp819", "windows-1252"},
    {"cseuckr", "windows-949"},
    {"csgb2312", "gb18030"},
    {"csiso58gb231280", "gb18030"},
    {"csisolatin1", "windows-1252"},
    {"csisolatin5", "windows-1254"},
    {"csksc56011987", "windows-949"},
    {"csshiftjis", "windows-31j"},
    {"csunicode", "UTF-16LE"},
    {"dos-874", "windows-874"},
    {"euc-kr", "windows-949"},
    {"gb2312", "gb18030"},
    {"gb_2312", "gb18030"},
    {"gb_2312-80", "gb18030"},
    {"gbk", "gb18030"},
    {"ibm819", "windows-1252"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"iso-8859-1", "windows-1252"},
    {"iso-8859-11", "windows-874"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-100", "windows-1252"},
    {"iso-ir-148", "windows-1254"},
    {"iso-ir-149", "windows-949"},
    {"iso-ir-58", "gb18030"},
    {"iso8859-1", "windows-1252"},
    {"iso8859-11", "windows-874"},
    {"iso8859-9", "windows-1254"},
    {"iso88591", "windows-1252"},
    {"iso885911", "windows-874"},
    {"iso88599", "windows-1254"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-1:1987", "windows-1252"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"korean", "windows-949"},
    {"ks_c_5601-1987", "windows-949"},
    {"ks_c_5601-1989", "windows-949"},
    {"ksc5601", "windows-949"},
    {"ksc_5601", "windows-949"},
    {"l1", "windows-1252"},
    {"l5", "windows-1254"},
    {"latin1", "windows-1252"},
    {"latin5", "windows-1254"},
    {"ms932", "windows-31j"},
    {"ms936", "gb18030"},
    {"ms_kanji", "windows-31j"},
    {"shift-jis", "windows-31j"},
    {"shift_jis", "windows-31j"},
    {"sjis", "windows-31j"},
    {"tis-620", "windows-874"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"unicodefeff", "UTF-16LE"},
    {"unicodefffe", "UTF-16BE"},
    {"us-ascii", "windows-1252"},
    {"utf-16", "UTF-16LE"},
    {"utf-16be", "UTF-16BE"},
    {"utf-16le", "UTF-16LE"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"windows-31j", "windows-31j"},
    {"windows-936", "gb18030"},
    {"x-cp1252", "windows-1252"},
    {"x-cp1254", "windows-1254"},
    {"x-gbk", "gb18030"},
    {"x-sjis", "windows-31j"},
    {"x-unicode20utf8", "UTF-8"},
    {"x-user-defined", "windows-1252"},
});

// The lookup is a binary search, which could miss entries in an unsorted table. An entry added out
// of order stops the build here.
static_assert(std::is_sorted(ALIASES.begin(), ALIASES.end(),
                             [](const Alias& a, const Alias& b) { return a.label < b.label; }));

// Ties ucnv_close to the owning pointer, so every return path of convert and converter_for_label
// releases the ICU converter.
struct ConverterCloser {
  void operator()(UConverter* c) const noexcept { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// Gives null when ICU cannot open the name. U_FAILURE is false for ICU warnings, so a converter
// opened with a warning is still used.
Converter open_converter(const std::string& name) {
  UErrorCode status = U_ZERO_ERROR;
  Converter c(ucnv_open(name.c_str(), &status));
  if (U_FAILURE(status)) return nullptr;
  return c;
}

// Converters that ICU opens but browsers refuse (UTF-7 and the encodings the
// web maps to its "replacement" decoder), by ICU's canonical name, so that
// every alias of theirs ("utf7", "windows-65000", ...) is refused too.
bool is_refused_converter(UConverter* c) {
  UErrorCode status = U_ZERO_ERROR;
  const std::string_view name = ucnv_getName(c, &status);
  // A converter whose name cannot be read cannot be checked against the list, so it counts as
  // refused.
  if (U_FAILURE(status)) return true;
  // The ISO-2022 names are compared by prefix because ICU appends more after the locale. The
  // Japanese variant is not in the list and stays usable.
  return name == "UTF-7" || name == "IMAP-mailbox-name" || name == "HZ" ||
         name.starts_with("ISO_2022,locale=ko") || name.starts_with("ISO_2022,locale=zh");
}

// Converts with ICU's default substitution (U+FFFD for ill-formed input).
std::optional<std::string> convert(std::string_view bytes, const std::string& name) {
  Converter cnv = open_converter(name);
  if (!cnv) return std::nullopt;
  // ICU takes lengths as int32_t. Capping the input at a quarter of the maximum keeps the buffer
  // size computed next, twice the length plus 16, within that type.
  const auto in_len = static_cast<int32_t>(std::min<std::size_t>(bytes.size(), INT32_MAX / 4));
  // A first guess that avoids a separate measuring call: 10 bytes get room for 36 UTF-16 units.
  std::vector<UChar> units(static_cast<std::size_t>(in_len) * 2 + 16);
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = ucnv_toUChars(cnv.get(), units.data(), static_cast<int32_t>(units.size()), bytes.data(), in_len, &status);
  // On overflow `n` holds the full length needed, so the second attempt gets exactly that plus one
  // unit for the terminator. The status must be cleared first, because ICU functions do nothing
  // when handed a failure.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    units.resize(static_cast<std::size_t>(n) + 1);
    status = U_ZERO_ERROR;
    ucnv_reset(cnv.get());
    n = ucnv_toUChars(cnv.get(), units.data(), static_cast<int32_t>(units.size()), bytes.data(), in_len, &status);
  }
  if (U_FAILURE(status)) return std::nullopt;

  // One UTF-16 unit takes at most three UTF-8 bytes, and a surrogate pair takes four for its two
  // units, so this is always enough. The string is cut to the written length afterwards.
  std::string out(static_cast<std::size_t>(n) * 3, '\0');
  int32_t written = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, units.data(), n, 0xFFFD, nullptr,
                     &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// The WHATWG rule for the Content-Type value of a <meta> tag: the label after
// "charset", an optional run of spaces, "=" and more spaces, quoted or up to
// ";" or a space. Browsers read the HTTP header by its parameters instead
// (content_type_charset): "notcharset=x" declares nothing there, but "x" here.
std::optional<std::string> charset_from_content(std::string_view content) {
  // For "text/html; charset=utf-8" the word is found at 11, `pos` moves to the "=" at 18, and the
  // label is read from 19 to the end.
  std::size_t pos = 0;
  while (true) {
    std::size_t found = std::string_view::npos;
    // Written as a sum so that content shorter than the seven letters of "charset" ends the loop,
    // where a subtraction from the unsigned size would wrap.
    for (std::size_t i = pos; i + 7 <= content.size(); ++i) {
      if (ascii::lower_equals_at(content, i, "charset")) {
        found = i;
        break;
      }
    }
    if (found == std::string_view::npos) return std::nullopt;
    pos = found + 7;
    while (pos < content.size() && ascii::is_html_space(content[pos])) ++pos;
    // The word without "=" is not a declaration; the search resumes after it, so "charset
    // charset=x" still gives "x".
    if (pos >= content.size() || content[pos] != '=') continue;
    ++pos;
    while (pos < content.size() && ascii::is_html_space(content[pos])) ++pos;
    if (pos >= content.size()) return std::nullopt;
    const char q = content[pos];
    if (q == '"' || q == '\'') {
      const auto end = content.find(q, pos + 1);
      // An opening quote with no partner yields no label at all, not the rest of the text.
      if (end == std::string_view::npos) return std::nullopt;
      return std::string(content.substr(pos + 1, end - pos - 1));
    }
    auto end = pos;
    while (end < content.size() && !ascii::is_html_space(content[end]) && content[end] != ';') ++end;
    return std::string(content.substr(pos, end - pos));
  }
}

// One attribute of a tag starting at `pos`; false at '>' or the end.
bool next_attribute(std::string_view s, std::size_t& pos, std::string& name, std::string& value) {
  while (pos < s.size() && (ascii::is_html_space(s[pos]) || s[pos] == '/')) ++pos;
  // `pos` is left on the '>', from where meta_charset goes on looking for the next tag.
  if (pos >= s.size() || s[pos] == '>') return false;
  name.clear();
  value.clear();
  while (pos < s.size() && s[pos] != '=' && s[pos] != '>' && s[pos] != '/' && !ascii::is_html_space(s[pos])) {
    // Names are lowered here so that meta_tag_label can compare them directly; values keep their
    // case.
    name += ascii::to_lower(s[pos++]);
  }
  while (pos < s.size() && ascii::is_html_space(s[pos])) ++pos;
  // An attribute without "=" is still reported, with an empty value. Every true return has
  // consumed at least one byte, so the caller's loop ends.
  if (pos >= s.size() || s[pos] != '=') return true;
  ++pos;
  while (pos < s.size() && ascii::is_html_space(s[pos])) ++pos;
  if (pos >= s.size()) return true;
  const char q = s[pos];
  if (q == '"' || q == '\'') {
    const auto end = s.find(q, pos + 1);
    if (end == std::string_view::npos) {
      // An unclosed quote swallows the rest of the input: moving to the end also stops the
      // prescan, and the half-read attribute is dropped.
      pos = s.size();
      return false;
    }
    value.assign(s.substr(pos + 1, end - pos - 1));
    pos = end + 1;
    return true;
  }
  while (pos < s.size() && !ascii::is_html_space(s[pos]) && s[pos] != '>') value += s[pos++];
  return true;
}

// The label of one <meta> tag whose attributes start at `pos`, if it has one.
std::optional<std::string> meta_tag_label(std::string_view s, std::size_t& pos) {
  std::string name, value;
  std::optional<std::string> charset, content;
  bool pragma = false;
  while (next_attribute(s, pos, name, value)) {
    // The first charset and the first content attribute win; repeats are ignored.
    if (name == "charset" && !charset) {
      charset = value;
    } else if (name == "http-equiv") {
      pragma = pragma || normalise_label(value) == "content-type";
    } else if (name == "content" && !content) {
      content = value;
    }
  }
  // A charset attribute takes precedence over content, even when its value is empty. The content
  // value counts only with http-equiv="content-type", and since attributes come in any order, this
  // is decided after the whole tag is read.
  if (charset) return charset;
  if (pragma && content) return charset_from_content(*content);
  return std::nullopt;
}

}  // namespace

namespace detail {

// Tries the alias table before ICU, because ICU would open some of these names with a different
// encoding than the web uses: "latin1" gives "windows-1252" here. A label outside the table is
// returned in normalised form once ICU has opened it and it is not refused. An empty or unusable
// label gives nullopt.
std::optional<std::string> converter_for_label(std::string_view label) {
  const std::string key = normalise_label(label);
  if (key.empty()) return std::nullopt;
  const auto it = std::lower_bound(ALIASES.begin(), ALIASES.end(), key,
                                   [](const Alias& a, const std::string& k) { return a.label < k; });
  if (it != ALIASES.end() && it->label == key) return std::string(it->converter);
  const Converter c = open_converter(key);
  if (!c || is_refused_converter(c.get())) return std::nullopt;
  return key;
}

std::optional<std::string> meta_charset(std::string_view bytes) {
  // Only the start of the body is searched, so a tag cut off by this limit is treated like one cut
  // off by the end of the input.
  const std::string_view head = bytes.substr(0, META_SNIFF_BYTES);
  std::size_t pos = 0;
  while ((pos = head.find('<', pos)) != std::string_view::npos) {
    if (head.compare(pos, 4, "<!--") == 0) {
      // The search starts at the opening dashes, so "<!-->" counts as a complete comment: the
      // match is at offset 2 and scanning resumes at 5.
      const auto end = head.find("-->", pos + 2);
      if (end == std::string_view::npos) return std::nullopt;
      pos = end + 3;
    } else if (ascii::lower_equals_at(head, pos, "<meta") && pos + 5 < head.size() &&
               (ascii::is_html_space(head[pos + 5]) || head[pos + 5] == '/')) {
      pos += 5;
      auto label = meta_tag_label(head, pos);
      // An unusable label does not end the prescan; a later tag may still supply a good one.
      if (label && converter_for_label(*label)) return std::string(ascii::strip_html_space(*label));
    } else {
      // Any other tag is skipped up to its '>', so a '<' inside it does not start a new match.
      const auto end = head.find('>', pos + 1);
      if (end == std::string_view::npos) return std::nullopt;
      pos = end + 1;
    }
  }
  return std::nullopt;
}

}  // namespace detail

namespace {

// Valid UTF-8 (nearly every page) is handed back as it is; only invalid text
// pays for the byte-by-byte repair.
std::string as_utf8(std::string&& bytes) {
  // Takes over the caller's buffer, so valid text is moved out without copying.
  if (platform::text::is_valid_utf8(bytes)) return std::move(bytes);
  return platform::text::repair_utf8(bytes);
}

}  // namespace

// Evidence is tried in order: byte-order mark, header label, <meta> label, then UTF-8. A mark
// overrides what the header says, and a failed conversion falls through to the next step, so there
// is always a result.
std::string decode_body(std::string bytes, std::optional<std::string_view> header_charset) {
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.erase(0, 3);
    return as_utf8(std::move(bytes));
  }
  if (bytes.starts_with("\xFF\xFE")) {
    // The two mark bytes are cut off first so that they do not end up in the text as U+FEFF: FF FE
    // 41 00 gives "A".
    if (auto s = convert(bytes.substr(2), "UTF-16LE")) return *s;
  } else if (bytes.starts_with("\xFE\xFF")) {
    if (auto s = convert(bytes.substr(2), "UTF-16BE")) return *s;
  }

  std::optional<std::string> name;
  if (header_charset) name = detail::converter_for_label(*header_charset);
  // The <meta> prescan runs only when the header has no label or one that converter_for_label
  // rejects.
  if (!name) {
    if (auto label = detail::meta_charset(bytes)) {
      name = detail::converter_for_label(*label);
      // A document that an 8-bit prescan could read is not UTF-16, whatever
      // its <meta> says.
      if (name && name->starts_with("UTF-16")) name = std::string(UTF8);
    }
  }
  // UTF-8 bypasses ICU and goes to as_utf8 below, which also takes over when the named conversion
  // fails.
  if (name && *name != UTF8) {
    if (auto s = convert(bytes, *name)) return *s;
  }
  return as_utf8(std::move(bytes));
}

bool decodes_label(std::string_view label) { return detail::converter_for_label(label).has_value(); }

std::optional<std::string> content_type_charset(std::string_view content_type) {
  // Starting at the first ';' passes over the media type, so a value without parameters gives
  // nullopt at once.
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    const std::size_t next = content_type.find(';', pos + 1);
    const std::string_view param = ascii::strip_http_space(
        content_type.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1));
    // Moved on before the checks, since each `continue` below relies on `pos` already being at the
    // next parameter.
    pos = next;
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (!ascii::equals_ignoring_case(ascii::strip_http_space(param.substr(0, eq)), "charset")) continue;
    std::string_view value = ascii::strip_http_space(param.substr(eq + 1));
    // The length check keeps a lone quote from serving as both opening and closing one; `"utf-8"`
    // becomes utf-8.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // The first charset parameter decides: if it is empty, later ones are not looked at.
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace quorvant::platform::charset
