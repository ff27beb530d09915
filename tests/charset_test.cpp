/*
 * Checks how a page's bytes become UTF-8, from the whole decoding call down to the smaller lookups
 * around it. decode_body settles on an encoding from a byte order mark, then the header's label,
 * then a meta tag, then UTF-8, and the rows set these sources against each other to fix that
 * order. The later tables test the label lookup, the meta scan and the header parser alone, so a
 * failure there points to the stage at fault.
 */
#include "quorvant/platform/charset.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "quorvant/platform/detail/charset.hpp"

namespace {

using quorvant::platform::charset::content_type_charset;
using quorvant::platform::charset::decode_body;
using quorvant::platform::charset::detail::converter_for_label;
using quorvant::platform::charset::detail::meta_charset;

TEST(DecodeBody, PicksTheEncodingInBrowserOrder) {
  // Longer than 1024, so a tag placed after it starts at offset 1100, outside the part searched
  // for a meta charset.
  const std::string padding(1100, ' ');
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> header;
    std::string want;
  };
  // E2 82 opens a three-byte sequence that z breaks off, so the pair becomes one U+FFFD, and the
  // lone FF becomes another. A refused UTF-7 label leaves the text as it stands, since its bytes
  // are plain ASCII and therefore valid UTF-8. The UTF-16 inputs pass an explicit length because
  // they hold zero bytes, at which a C string would end.
  const Case cases[] = {
      {"undeclared utf-8", "caf\xC3\xA9", std::nullopt, "caf\xC3\xA9"},
      {"undeclared invalid utf-8 gets one U+FFFD per maximal subpart", "a\xE2\x82z\xFF", std::nullopt,
       "a\xEF\xBF\xBDz\xEF\xBF\xBD"},
      {"header windows-1252", "caf\xE9 \x80", "windows-1252", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"latin1 label means windows-1252", "\x80", "ISO-8859-1", "\xE2\x82\xAC"},
      {"us-ascii label means windows-1252", "\xE9", " US-ASCII ", "\xC3\xA9"},
      {"header shift_jis", "\x93\xFA\x96\x7B", "Shift_JIS", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"header gbk as gb18030", "\xC4\xE3\xBA\xC3", "gbk", "\xE4\xBD\xA0\xE5\xA5\xBD"},
      {"meta charset", "<html><meta charset=\"windows-1252\">caf\xE9", std::nullopt,
       "<html><meta charset=\"windows-1252\">caf\xC3\xA9"},
      {"meta http-equiv", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=sjis\">\x93\xFA",
       std::nullopt, "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=sjis\">\xE6\x97\xA5"},
      {"header beats meta", "<meta charset=windows-1252>\xC3\xA9", "utf-8", "<meta charset=windows-1252>\xC3\xA9"},
      {"unknown header label falls to meta", "<meta charset='latin1'>\xE9", "x-nonsense",
       "<meta charset='latin1'>\xC3\xA9"},
      {"unknown labels everywhere give utf-8", "<meta charset=bogus>\xE9", "x-nonsense",
       "<meta charset=bogus>\xEF\xBF\xBD"},
      {"utf-7 is refused", "+AGEAYgBj-", "utf-7", "+AGEAYgBj-"},
      {"utf-7 under another alias is refused", "+ADw-script+AD4-", "windows-65000", "+ADw-script+AD4-"},
      {"utf-7 in meta is refused", "<meta charset=utf7>+ADw-", std::nullopt, "<meta charset=utf7>+ADw-"},
      {"meta past the first 1024 bytes is ignored", padding + "<meta charset=windows-1252>\xE9", std::nullopt,
       padding + "<meta charset=windows-1252>\xEF\xBF\xBD"},
      {"meta inside a comment is ignored", "<!-- <meta charset=windows-1252> -->\xE9", std::nullopt,
       "<!-- <meta charset=windows-1252> -->\xEF\xBF\xBD"},
      {"meta claiming utf-16 reads as utf-8", "<meta charset=utf-16>\xC3\xA9", std::nullopt,
       "<meta charset=utf-16>\xC3\xA9"},
      {"utf-8 bom beats the header and is dropped", "\xEF\xBB\xBF" "caf\xC3\xA9", "windows-1252", "caf\xC3\xA9"},
      {"utf-16le bom", std::string("\xFF\xFEh\0i\0", 6), std::nullopt, "hi"},
      {"utf-16be bom", std::string("\xFE\xFF\0h\0i", 6), "windows-1252", "hi"},
      {"header utf-16 is honoured", std::string("h\0\xAC\x20", 4), "utf-16le", "h\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    const auto header = c.header ? std::optional<std::string_view>(*c.header) : std::nullopt;
    EXPECT_EQ(decode_body(c.bytes, header), c.want) << c.name;
  }
}

// Pages are large and nearly always valid UTF-8: such a body must come back
// as the same buffer, not as a copy or a repaired rebuild.
TEST(DecodeBody, ValidUtf8BodyIsHandedBackWithoutACopy) {
  // The cast gives both list elements the type const char*; with a bare nullptr the list's type
  // could not be deduced.
  for (const char* header : {static_cast<const char*>(nullptr), "utf-8"}) {
    // The body must be too long for a string's inline storage: moving a short string copies its
    // characters, and the address would change even if decoding touched nothing.
    std::string body = "<html>caf\xC3\xA9 " + std::string(100000, 'x') + "</html>";
    // Copied before the move, after which the content of body can no longer be relied on.
    const std::string want = body;
    const char* buffer = body.data();
    const auto label = header ? std::optional<std::string_view>(header) : std::nullopt;
    const std::string out = decode_body(std::move(body), label);
    EXPECT_EQ(out, want);
    EXPECT_EQ(out.data(), buffer) << (header ? header : "no header");
  }
}

TEST(DecodeBody, LabelsMapToConverters) {
  struct Case {
    const char* label;
    std::optional<std::string> want;
  };
  // Matching ignores case and outer spaces, but the converter name returned is compared exactly.
  // An empty, an unknown and a refused label all give nullopt, so a caller cannot tell them apart.
  const Case cases[] = {
      {"latin1", "windows-1252"}, {"ASCII", "windows-1252"}, {"sjis", "windows-31j"},
      {"Shift_JIS", "windows-31j"}, {"gb2312", "gb18030"},   {"UTF8", "UTF-8"},
      {"koi8-r", "koi8-r"},         {"  EUC-JP ", "euc-jp"},  {"no-such-charset", std::nullopt},
      {"", std::nullopt},           {"iso-2022-jp", "iso-2022-jp"},
      // refused by converter, whatever the alias
      {"utf-7", std::nullopt}, {"UTF7", std::nullopt}, {"unicode-2-0-utf-7", std::nullopt},
      {"windows-65000", std::nullopt}, {"x-utf-7", std::nullopt}, {"imap-mailbox-name", std::nullopt},
      {"iso-2022-kr", std::nullopt}, {"csiso2022kr", std::nullopt}, {"iso-2022-cn-ext", std::nullopt},
      {"hz", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(converter_for_label(c.label), c.want) << c.label;
}

TEST(DecodeBody, MetaPrescanReadsAttributes) {
  struct Case {
    const char* html;
    std::optional<std::string> want;
  };
  // The label comes back trimmed but as the page spelled it, not as a converter name, so
  // Windows-1252 keeps its capital. An http-equiv attribute counts even when it stands after
  // content, and a tag inside a quoted attribute is text, not markup.
  const Case cases[] = {
      {"<META CHARSET=' Windows-1252 '>", "Windows-1252"},
      {"<meta name=x content='text/html; charset=latin1'>", std::nullopt},  // no http-equiv
      {"<meta content=\"text/html;charset = 'euc-jp'\" http-equiv=content-type>", "euc-jp"},
      {"<meta charset=bogus><meta charset=koi8-r>", "koi8-r"},  // the first label ICU knows
      {"<metax charset=latin1>", std::nullopt},
      {"<div title='<meta charset=latin1>'>", std::nullopt},
      {"<meta charset=\"latin1", std::nullopt},  // cut off
  };
  for (const auto& c : cases) EXPECT_EQ(meta_charset(c.html), c.want) << c.html;
}

TEST(ContentTypeCharset, ReadsTheHeadersCharsetParameter) {
  struct Case {
    const char* value;
    std::optional<std::string> want;
  };
  // The parameter's whole name has to match, so notcharset is passed over, and an empty value
  // counts as no charset. Quotes and spaces around the value go, its letter case stays.
  const Case cases[] = {
      {"text/html; charset=UTF-8", "UTF-8"},
      {"text/html;CHARSET=\"Shift_JIS\"", "Shift_JIS"},
      {"text/html; q=1 ; charset = latin1 ", "latin1"},
      {"text/html", std::nullopt},
      {"text/html; charset=", std::nullopt},
      {"text/html; notcharset=x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_charset(c.value), c.want) << c.value;
}

}  // namespace
