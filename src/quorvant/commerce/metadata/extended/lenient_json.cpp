// Lenient JSON: one pass that rewrites script-style JSON into strict JSON.
#include "quorvant/commerce/metadata/extended/lenient_json.hpp"

#include <cstdio>

#include "quorvant/platform/ascii.hpp"
#include "quorvant/platform/json.hpp"
#include "quorvant/platform/text.hpp"

namespace quorvant::commerce::detail::extended {

namespace {

// Turns script-style JSON into text a strict parser can read. The wrapper is peeled off first,
// then one forward pass copies the rest into a new string, token by token, fixing strings, commas,
// bare words and comments on the way. The pass checks no grammar: whatever it doesn't recognise is
// copied as it stands, and the strict parser that gets the result decides whether it is valid. A
// separate bracket matcher finds where a literal ends inside a longer text.
[[nodiscard]] bool is_ident(char c) noexcept {
  // Bytes from 0x80 up count, so a bare key with UTF-8 letters stays one word; the cast matters
  // where char is signed.
  return platform::ascii::is_alnum(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// The text without a wrapper: CDATA markers, HTML comment markers and a
// trailing semicolon.
[[nodiscard]] std::string_view unwrap(std::string_view t) {
  // Wrappers nest, so passes repeat until one removes nothing. With `{}` followed by a newline and
  // `//]]>`, the first pass drops `]]>` and then `//`, and the next strips the newline.
  for (bool changed = true; changed;) {
    changed = false;
    t = platform::text::strip(t);
    for (std::string_view head : {"<!--", "<![CDATA[", "//<![CDATA[", "/*<![CDATA[*/"}) {
      if (t.starts_with(head)) {
        t.remove_prefix(head.size());
        changed = true;
      }
    }
    for (std::string_view tail : {"-->", "]]>", "//]]>", "/*]]>*/", ";", "//"}) {
      if (t.ends_with(tail)) {
        t.remove_suffix(tail.size());
        changed = true;
      }
    }
  }
  return t;
}

void escape_control(std::string& out, char c) {
  switch (c) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += buf;
    }
  }
}

}  // namespace

std::string lenient_json_text(std::string_view text) {
  const std::string_view t = unwrap(text);
  std::string out;
  out.reserve(t.size() + 16);
  std::size_t i = 0;
  const std::size_t n = t.size();
  // The position in `out` of a comma that may turn out to be trailing.
  std::size_t pending_comma = std::string::npos;
  while (i < n) {
    const char c = t[i];
    if (c == '"' || c == '\'') {
      // A string literal, written with double quotes.
      pending_comma = std::string::npos;
      const char q = c;
      out.push_back('"');
      ++i;
      while (i < n && t[i] != q) {
        const char d = t[i];
        if (d == '\\' && i + 1 < n) {
          const char e = t[i + 1];
          // JSON has no \' escape, so the backslash goes and the quote stays.
          if (e == '\'') {
            out.push_back('\'');
          } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't' ||
                     e == 'u') {
            out.push_back('\\');
            out.push_back(e);
          } else if (e == 'x' && i + 3 < n) {
            out += "\\u00";
            out.push_back(t[i + 2]);
            out.push_back(t[i + 3]);
            i += 2;
          } else if (static_cast<unsigned char>(e) < 0x20) {
            escape_control(out, e);
          } else {
            out.push_back(e);
          }
          i += 2;
          continue;
        }
        // Reached only in a single-quoted string: 'a"b' becomes "a\"b".
        if (d == '"') {
          out += "\\\"";
        } else if (static_cast<unsigned char>(d) < 0x20) {
          escape_control(out, d);
        } else {
          out.push_back(d);
        }
        ++i;
      }
      out.push_back('"');
      ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && (t[i + 1] == '/' || t[i + 1] == '*')) {
      // A comment.
      if (t[i + 1] == '/') {
        while (i < n && t[i] != '\n') ++i;
      } else {
        const std::size_t close = t.find("*/", i + 2);
        i = close == std::string_view::npos ? n : close + 2;
      }
      continue;
    }
    if (platform::ascii::is_json_space(c)) {
      ++i;
      continue;
    }
    if (c == '}' || c == ']') {
      // Whitespace and comments write nothing and leave the mark alone, while other tokens clear
      // it, so a marked comma is still the last byte of `out`: `[1, ]` gives `[1]`.
      if (pending_comma != std::string::npos) out.erase(pending_comma, 1);
      pending_comma = std::string::npos;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == ',') {
      pending_comma = out.size();
      out.push_back(c);
      ++i;
      continue;
    }
    pending_comma = std::string::npos;
    if (is_ident(c)) {
      std::size_t j = i;
      while (j < n && (is_ident(t[j]) || t[j] == '.' || t[j] == '-' || t[j] == '+')) ++j;
      const std::string_view word = t.substr(i, j - i);
      std::size_t k = j;
      while (k < n && platform::ascii::is_json_space(t[k])) ++k;
      const bool key = k < n && t[k] == ':';
      // Keys are tested before the special words, so `{undefined: 1}` keeps its name as
      // "undefined". Numeric keys get quotes too.
      if (key) {
        out.push_back('"');
        out += word;
        out.push_back('"');
      } else if (word == "undefined" || word == "NaN") {
        out += "null";
      } else if (word == "!0") {
        out += "true";
      } else {
        out += word;
      }
      i = j;
      continue;
    }
    if (c == '!' && i + 1 < n && (t[i + 1] == '0' || t[i + 1] == '1')) {
      out += t[i + 1] == '0' ? "true" : "false";
      i += 2;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::optional<boost::json::value> parse_lenient_json(std::string_view text) {
  const std::string fixed = lenient_json_text(text);
  // Bytes from 0x80 up pass through the rewrite unchanged, so malformed UTF-8 in the page is still
  // there to be caught.
  if (!platform::text::is_valid_utf8(fixed)) return std::nullopt;
  return platform::json::parse(fixed);
}

std::size_t literal_end(std::string_view text, std::size_t open, std::size_t limit) {
  // Comparing by subtraction keeps a huge `limit` from overflowing `open + limit`; `open` must not
  // exceed the text size.
  const std::size_t end = text.size() - open > limit ? open + limit : text.size();
  std::size_t depth = 0;
  for (std::size_t i = open; i < end; ++i) {
    const char c = text[i];
    if (c == '"' || c == '\'' || c == '`') {
      // Brackets inside strings don't count, and a backslash hides the byte after it: `{"a":"}"}`
      // ends at `open + 9`.
      for (++i; i < end && text[i] != c; ++i) {
        if (text[i] == '\\') ++i;
      }
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // `text[open]` must be an opening bracket, or the unsigned depth would wrap here. Braces and
      // square brackets share one count, so their kinds aren't matched.
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace quorvant::commerce::detail::extended
