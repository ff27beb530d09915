/*
 * Checks whitespace, length, case-mapping and lower-cased search functions on UTF-8 strings
 * against expected results written out as literals. Most tests walk a table of rows and stream the
 * input into the failure message, so a mismatch names its row and the loop goes on to the next. No
 * state passes between tests, so they can run in any order. A new row needs its expected values
 * worked out independently of the functions under test, or it proves nothing.
 */
#include "quorvant/platform/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace text = quorvant::platform::text;

// Expected values below were produced by the host (Python 3) itself.

TEST(TextSpace, ExactlyTheHostSet) {
  // The scan covers the whole code space, surrogates included, so an extra member fails the test
  // as surely as a missing one. Matches are collected in ascending order, so the expected list
  // must stay sorted.
  std::vector<char32_t> host;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (text::is_space(c)) host.push_back(c);
  }
  const std::vector<char32_t> want = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,   0x1F,   0x20,
                                      0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                                      0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  EXPECT_EQ(host, want);
}

TEST(TextUtf8, IllFormedInputStaysInBounds) {
  // Callers should repair first; a truncated sequence must still not overrun.
  for (std::string bad : {"a\xe2", "\xf0\x9f", " \xc3", "\x80 "}) {
    EXPECT_LE(text::strip(bad).size(), bad.size());
    // These are loose bounds: the test fixes that the functions stay within the input, not which
    // pieces they return for broken bytes.
    EXPECT_LE(text::split(bad).size(), 2u);
    EXPECT_FALSE(text::lower(bad).empty());
  }
}

TEST(TextLength, CountsCodePoints) {
  EXPECT_EQ(text::length(""), 0u);
  // The three characters take 1, 2 and 4 bytes, so a byte count would give 7.
  EXPECT_EQ(text::length("a\u00e9\U0001F600"), 3u);
  // A letter and its combining mark count separately; nothing is composed first.
  EXPECT_EQ(text::length("i\u0307"), 2u);
}

TEST(TextWhitespace, StripSplitCollapse) {
  struct Case {
    const char* in;
    const char* stripped;
    std::size_t words;
    const char* collapsed;
  } cases[] = {
      {"  a b  ", "a b", 2, "a b"},
      {"\034\035a\036\037", "a", 1, "a"},
      {"\u3000\u00a0x\u2028", "x", 1, "x"},
      {"\u180ex\u180e", "\u180ex\u180e", 1, "\u180ex\u180e"},  // not whitespace to the host
      {"\u200bx", "\u200bx", 1, "\u200bx"},
      {"", "", 0, ""},
      {"   ", "", 0, ""},
      {"a\u0085b\u2029c", "a\u0085b\u2029c", 3, "a b c"},
      {"\t\n\013\014\rq", "q", 1, "q"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::strip(c.in), c.stripped) << c.in;
    EXPECT_EQ(text::split(c.in).size(), c.words) << c.in;
    EXPECT_EQ(text::collapse_whitespace(c.in), c.collapsed) << c.in;
  }
  // A no-break space separates words, and the double space before "Max" yields no empty part.
  auto parts = text::split(" Nike\u00a0Air  Max ");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "Nike");
  EXPECT_EQ(parts[2], "Max");
}

TEST(TextCase, LowerUpperTitleMatchTheHost) {
  struct Case {
    const char* in;
    const char* lower;
    const char* upper;
    const char* title;
  } cases[] = {
      {"hello World", "hello world", "HELLO WORLD", "Hello World"},
      {"\u0130stanbul", "i\u0307stanbul", "\u0130STANBUL", "\u0130stanbul"},
      {"\u00df stra\u00dfe", "\u00df stra\u00dfe", "SS STRASSE", "Ss Stra\u00dfe"},
      {"\u01c6emal \u01c5 \u01c4", "\u01c6emal \u01c6 \u01c6", "\u01c4EMAL \u01c4 \u01c4", "\u01c5emal \u01c5 \u01c5"},
      {"\u03a3\u0391\u03a3 \u039f\u0394\u039f\u03a3", "\u03c3\u03b1\u03c2 \u03bf\u03b4\u03bf\u03c2",
       "\u03a3\u0391\u03a3 \u039f\u0394\u039f\u03a3", "\u03a3\u03b1\u03c2 \u039f\u03b4\u03bf\u03c2"},
      {"\u1f48\u0394\u03a5\u03a3\u03a3\u0395\u038e\u03a3", "\u1f40\u03b4\u03c5\u03c3\u03c3\u03b5\u03cd\u03c2",
       "\u1f48\u0394\u03a5\u03a3\u03a3\u0395\u038e\u03a3", "\u1f48\u03b4\u03c5\u03c3\u03c3\u03b5\u03cd\u03c2"},
      {"\ufb01ne \ufb02ow", "\ufb01ne \ufb02ow", "FINE FLOW", "Fine Flow"},
      {"they're bill's friends", "they're bill's friends", "THEY'RE BILL'S FRIENDS", "They'Re Bill'S Friends"},
      {"1st 2ND 3rd", "1st 2nd 3rd", "1ST 2ND 3RD", "1St 2Nd 3Rd"},
      {"hello\u00a0world", "hello\u00a0world", "HELLO\u00a0WORLD", "Hello\u00a0World"},
      {"\u212aelvin", "kelvin", "\u212aELVIN", "\u212aelvin"},
      {"\u0149", "\u0149", "\u02bcN", "\u02bcN"},
      {"\u0131i \u0130I", "\u0131i i\u0307i", "II \u0130I", "Ii \u0130i"},
      {"a\u0345b", "a\u0345b", "A\u0399B", "A\u0345b"},
      {"\u1fb3 \u1fbc", "\u1fb3 \u1fb3", "\u0391\u0399 \u0391\u0399", "\u1fbc \u1fbc"},
      {"\u00e9 \u00c9", "\u00e9 \u00e9", "\u00c9 \u00c9", "\u00c9 \u00c9"},
      {"\u01f0", "\u01f0", "J\u030c", "J\u030c"},
      {"\ufb03", "\ufb03", "FFI", "Ffi"},
      {"\u03a3", "\u03c3", "\u03a3", "\u03a3"},
      {"a\u03a3", "a\u03c2", "A\u03a3", "A\u03c2"},
      {"a\u03a3b", "a\u03c3b", "A\u03a3B", "A\u03c3b"},
      {"a\u03a3.", "a\u03c2.", "A\u03a3.", "A\u03c2."},
      {"a'\u03a3", "a'\u03c2", "A'\u03a3", "A'\u03a3"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::lower(c.in), c.lower) << c.in;
    EXPECT_EQ(text::upper(c.in), c.upper) << c.in;
    EXPECT_EQ(text::title(c.in), c.title) << c.in;
  }
}

TEST(TextCase, LowerContainsAgreesWithLoweringTheWholeText) {
  struct Case {
    const char* hay;
    const char* needle;
    // The result of searching the lower-cased hay for the needle exactly as given; the needle
    // itself is not lowered.
    bool want;
  } cases[] = {
      {"NIKE Air", "nike air", true},
      {"\u212aelvin", "kelvin", true},            // KELVIN SIGN lower-cases to k
      {"\u0130stanbul", "istanbul", false},       // U+0130 gives i + U+0307
      {"\u0130stanbul", "i\u0307stanbul", true},  // not ASCII: the slow path
      {"ni\u0130ke", "ii", true},
      {"ni\u0130ke", "ik", false},
      {"caf\u00e9 SHOP", "shop", true},
      {"caf\u00e9 SHOP", "cafe", false},
      {"abc", "", true},
      {"", "a", false},
      {"Stra\u00dfe", "strasse", false},
      {"AB\u00c9", "Ab", false},  // an upper-case needle can never be in lower-case text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::lower_contains(c.hay, c.needle), c.want) << c.hay << " / " << c.needle;
  }
  // Long pages take the skipping search; the needle's case-folded letters may
  // sit anywhere, and a KELVIN SIGN inside the page must still count.
  std::string page(5000, 'x');
  // The accented letter makes the page non-ASCII, and the match lies more than 5000 bytes in with
  // its capitals still to be folded.
  page += "\u00e9<link href=\"http://SCHEMA.org/InStock\">";
  EXPECT_TRUE(text::lower_contains(page, "schema.org/instock"));
  EXPECT_FALSE(text::lower_contains(page, "schema.org/outofstock"));
  // The previous check showed this needle absent, so the next hit can come from this tail alone.
  // Its last letter takes three bytes where the needle has one, so matching text may be longer
  // than the needle.
  page += "schema.org/outofstoc\u212a";
  EXPECT_TRUE(text::lower_contains(page, "schema.org/outofstock"));
}

}  // namespace
