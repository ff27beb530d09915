/*
 * Runs the regex wrapper against subjects in UTF-8 and compares the outcome with fixed
 * expectations: whether there is a match, where it starts and ends, and what its groups hold. Many
 * tests are tables of cases driven by one loop, which streams the pattern and subject so that a
 * failing row can be told from the rest. Offsets are byte offsets into the subject, so a two-byte
 * character moves them by two. The later tests leave single results behind and cover limits on
 * time and repetition, use of one pattern by several threads, and moving.
 */
#include "quorvant/platform/regex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorvant/errors.hpp"
#include "quorvant/platform/text.hpp"
#include "support/regex_helpers.hpp"

namespace {

using quorvant::platform::Regex;
using quorvant::platform::RegexFlags;
using quorvant::platform::RegexMatch;

constexpr auto I = RegexFlags::ignore_case;
constexpr auto S = RegexFlags::dotall;
constexpr auto NONE = RegexFlags::none;

// Code points from 0x80 up become several bytes, so a pattern such as ^\s$ can match the result
// only if the engine reads the bytes as one character.
std::string utf8(char32_t c) {
  std::string out;
  quorvant::platform::text::append_utf8(out, c);
  return out;
}

// Collects half-open byte ranges in the order for_each reports them: \d+ on "a12b3" gives {1, 3}
// and {4, 5}.
std::vector<std::pair<std::size_t, std::size_t>> spans(const Regex& re, std::string_view subject) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  re.for_each(subject, [&](const RegexMatch& m) { out.emplace_back(m.start(), m.end()); });
  return out;
}

// The host's whitespace: str.isspace() holds for exactly these 29 code points.
constexpr char32_t HOST_SPACE[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,   0x1F,   0x20,
                                   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                                   0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
// Near misses: PCRE2's own \s adds U+180E; the others are format characters.
constexpr char32_t NOT_SPACE[] = {0x180E, 0x200B, 0xFEFF, 0x2060, U'a', U'_', 0x00};

TEST(RegexWhitespace, BackslashSIsTheHostSetOutsideAndInsideClasses) {
  const Regex bare(R"(^\s$)");
  const Regex in_class(R"(^[,\s]$)");
  const Regex negated(R"(^\S$)");
  const Regex negated_class(R"(^[^\s]$)");
  for (char32_t c : HOST_SPACE) {
    std::string s = utf8(c);
    EXPECT_TRUE(bare.search(s)) << std::hex << static_cast<unsigned>(c);
    EXPECT_TRUE(in_class.search(s)) << std::hex << static_cast<unsigned>(c);
    EXPECT_FALSE(negated.search(s)) << std::hex << static_cast<unsigned>(c);
    EXPECT_FALSE(negated_class.search(s)) << std::hex << static_cast<unsigned>(c);
  }
  for (char32_t c : NOT_SPACE) {
    std::string s = utf8(c);
    // Makes the subject exactly one NUL byte, whatever the helper gives for zero. It has to stay a
    // std::string: as a C string it would be empty, and the negated patterns could not match.
    if (c == 0) s.assign(1, '\0');
    EXPECT_FALSE(bare.search(s)) << std::hex << static_cast<unsigned>(c);
    EXPECT_FALSE(in_class.search(s)) << std::hex << static_cast<unsigned>(c);
    EXPECT_TRUE(negated.search(s)) << std::hex << static_cast<unsigned>(c);
    EXPECT_TRUE(negated_class.search(s)) << std::hex << static_cast<unsigned>(c);
  }
  // The class must keep its other members next to \s.
  EXPECT_TRUE(in_class.search(","));
}

// want[k] is the answer for subjects[k]. Of the last four subjects, the space, U+001C and U+00A0
// are whitespace and U+180E is not. A negated class holding \S is therefore a whitespace class
// with exceptions: [^ \S] takes whitespace other than the plain space, which leaves U+001C and
// U+00A0.
TEST(RegexWhitespace, NonSpaceInsideClasses) {
  const char* subjects[] = {"a", "x", " ", "\x1c", "\u180e", "\u00a0"};
  struct Case {
    const char* pattern;
    bool want[6];
  } cases[] = {
      {R"(^[\S]$)", {true, true, false, false, true, false}},
      {R"(^[^\S]$)", {false, false, true, true, false, true}},
      {R"(^[a\S]$)", {true, true, false, false, true, false}},
      {R"(^[^a\S]$)", {false, false, true, true, false, true}},
      {R"(^[^ \S]$)", {false, false, false, true, false, true}},
      {R"(^[ \S]$)", {true, true, true, false, true, false}},
  };
  for (const auto& c : cases) {
    const Regex re(c.pattern);
    for (std::size_t k = 0; k < 6; ++k) {
      EXPECT_EQ(re.search(subjects[k]).has_value(), c.want[k]) << c.pattern << " on " << subjects[k];
    }
  }
}

// The first backslash escapes the second, so the s after them is an ordinary letter; handling that
// looked just for the two characters \s would go wrong here. In the class the same spelling means
// a backslash or an s, so the match in " \s " is the middle two characters. The last check shows
// that pattern() gives back the spelling passed in.
TEST(RegexWhitespace, EscapedBackslashIsNotWhitespaceClass) {
  const Regex re(R"(a\\s)");  // a backslash, then the letter s
  EXPECT_TRUE(re.search(R"(a\s)"));
  EXPECT_FALSE(re.search("a s"));
  const Regex cls(R"([\\s]+)");
  EXPECT_EQ(cls.search(R"( \s )")->group(0), R"(\s)");
  EXPECT_EQ(re.pattern(), R"(a\\s)");
}

TEST(RegexIgnoreCase, DottedAndDotlessIAreOneLetter) {
  const std::string dotted = "\u0130", dotless = "\u0131";
  struct Case {
    const char* pattern;
    RegexFlags flags;
    std::string subject;
    bool match;
  } cases[] = {
      {"^i$", I, dotted, true},         {"^i$", I, dotless, true},       {"^I$", I, dotted, true},
      {"^i$", NONE, dotted, false},     {"^i$", NONE, dotless, false},   {"^[a-z]$", I, dotted, true},
      {"^[A-Z]$", I, dotless, true},    {"^[h-j]$", I, dotted, true},    {"^[^i]$", I, dotted, false},
      {"^[^i]$", I, dotless, false},    {"^[a-h]$", I, dotted, false},   {"^[a-z]$", NONE, dotted, false},
      {"^\u0130$", I, "i", true},       {"^\u0131$", I, "I", true},      {"^[\u0130]$", I, "I", true},
      {"^\\x49$", I, dotless, true},    {"^\\u0069$", I, dotted, true},  {"^(?i:i)$", NONE, dotted, true},
      {"^(?i:x)i$", NONE, "x" + dotted, false}, {"^k$", I, "\u212a", true}, {"^s$", I, "\u017f", true},
      {"^(?P<in>i)$", I, dotless, true},
  };
  for (const auto& c : cases) {
    const Regex re(c.pattern, c.flags);
    EXPECT_EQ(re.search(c.subject).has_value(), c.match) << c.pattern << " on " << c.subject;
  }
}

TEST(RegexIgnoreCase, CurrencyLookBehindSeesDottedCapitalI) {
  // "İNR" is INR to the host under IGNORECASE; and İ counts as a letter for [A-Za-z].
  const Regex re(R"((?<![A-Za-z])(?:INR|USD)(?![A-Za-z]))", I);
  EXPECT_TRUE(re.search("\u0130NR 5"));
  // The letter before USD takes two bytes, so the look-behind has to step back over a whole
  // character to see it and refuse the match.
  EXPECT_FALSE(re.search("\u0131USD"));
  EXPECT_TRUE(re.search("5 usd"));
}

// The lazy group has to end at the first closing tag: a greedy one would run to the last </SCRIPT>
// and give one body in place of two. The page mixes letter case and both quote styles, and the
// bodies must come back exactly as written.
TEST(RegexSearch, LazyDotallStopsAtFirstClose) {
  const Regex re(R"re(<script[^>]+type=["\']application/ld\+json["\'][^>]*>(.*?)</script>)re", S | I);
  std::string page =
      "<SCRIPT TYPE='Application/LD+JSON'>{\n\"a\": 1\n}</script><p>x</p>"
      "<script type=\"application/ld+json\">[2]</SCRIPT>";
  std::vector<std::string> bodies;
  re.for_each(page, [&](const RegexMatch& m) { bodies.emplace_back(*m.group(1)); });
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], "{\n\"a\": 1\n}");
  EXPECT_EQ(bodies[1], "[2]");
  // Without DOTALL the dot stops at line breaks.
  const Regex no_dotall(R"(<b>(.*?)</b>)");
  EXPECT_FALSE(no_dotall.search("<b>x\ny</b>"));
  EXPECT_TRUE(Regex(R"(<b>(.*?)</b>)", S).search("<b>x\ny</b>"));
}

// On "xb" the second alternative matches at byte 1, so group 1 is skipped and the optional group 3
// finds no c. Both are unset, which differs from empty: group() gives no value, while
// group_or_empty() turns that into "".
TEST(RegexSearch, GroupsThatDidNotTakePartAreUnset) {
  const Regex re("(a)|(b)(c)?");
  auto m = re.search("xb");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group_count(), 3u);
  EXPECT_FALSE(m->group(1));
  EXPECT_EQ(m->group(2), "b");
  EXPECT_FALSE(m->group(3));
  EXPECT_EQ(m->group_or_empty(3), "");
  EXPECT_EQ(m->start(2), 1u);
  EXPECT_FALSE(m->group(4));  // beyond the pattern's groups
  // A group that took part but matched nothing is set, with an empty text.
  const Regex empty_group("a()b");
  EXPECT_EQ(empty_group.search("ab")->group(1), "");
}

TEST(RegexSearch, StartOffsetKeepsEarlierTextForLookBehind) {
  const Regex re(R"((?<![A-Za-z])USD)");
  // The x lies before the offset but is still visible to the look-behind, so USD at byte 1 is
  // refused.
  EXPECT_FALSE(re.search("xUSD", 1));
  EXPECT_TRUE(re.search(" USD", 1));
  auto m = re.search("USD USD", 1);
  ASSERT_TRUE(m);
  // The first USD starts before the offset and is passed over. The result counts from the start of
  // the subject, not from the offset.
  EXPECT_EQ(m->start(), 4u);
  EXPECT_FALSE(re.search("USD", 4));  // past the end
  const Regex anchored("^a");
  EXPECT_FALSE(anchored.search("ba", 1));  // ^ means the subject's start, not the offset
}

// After an empty match the search tries the same place again for a non-empty one, then moves on:
// "|a" on "a" gives {0, 0}, then {0, 1}, then {1, 1}. An empty match may also directly follow a
// non-empty one, as {3, 3} follows {2, 3} in the first row.
TEST(RegexIterate, EmptyMatchesFollowTheHost) {
  using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
  struct Case {
    const char* pattern;
    const char* subject;
    Spans want;
  } cases[] = {
      {"x*", "abxd", {{0, 0}, {1, 1}, {2, 3}, {3, 3}, {4, 4}}},
      {"|a", "a", {{0, 0}, {0, 1}, {1, 1}}},
      {"", "\u00e9", {{0, 0}, {2, 2}}},  // an empty match steps a whole character
      {"\\d+", "a12b3", {{1, 3}, {4, 5}}},
      {"z", "abc", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spans(Regex(c.pattern), c.subject), c.want) << c.pattern << " on " << c.subject;
  }
  EXPECT_EQ(quorvant::testing::find_all(Regex("\\d+"), "a12b3").size(), 2u);
}

// The first row follows from the five matches of x* in "abxd": one hyphen each before a, before b,
// for the x, before d and at the end. The two hyphens in a row are the x and the empty match right
// after it. In the third row case counts, so the capitals go along with the hyphen and the space.
TEST(RegexSubstitute, ReplacesLikeSub) {
  struct Case {
    const char* pattern;
    const char* subject;
    const char* replacement;
    const char* want;
  } cases[] = {
      {"x*", "abxd", "-", "-a-b--d-"},
      {"\\s+", " a \u00a0 b\u2003", " ", " a b "},
      {"[^a-z0-9]", "Nike-Air 90", "", "ikeir90"},
      {"q", "abc", "\\1", "abc"},
      {"b", "abc", "\\1$0", "a\\1$0c"},  // taken literally
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quorvant::testing::substitute(Regex(c.pattern), c.subject, c.replacement), c.want) << c.pattern << " on " << c.subject;
  }
}

// The last bad pattern is well formed but has ten groups. Together with the nine-group pattern
// below, which compiles, it pins the limit on capturing groups.
TEST(RegexCompile, BadPatternsThrowValueError) {
  for (const char* bad : {"(", "[a", "a)", "*a", "(?P<x>a)(?P<x>b)", "\\", "[z-a]", "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)"}) {
    EXPECT_THROW(Regex{bad}, quorvant::ValueError) << bad;
  }
  const Regex ok("(a)(b)(c)(d)(e)(f)(g)(h)(i)");
  EXPECT_EQ(ok.group_count(), 9u);
  EXPECT_EQ(ok.flags(), NONE);
}

// POSIX class names have no special meaning here: [[:alpha:]]+ is a class of the characters [ : a
// l p h, followed by one or more closing brackets. So ":ahp" fails for want of a bracket and "a]]"
// matches. A closing bracket placed first in a class is a plain member, and \Z, unlike $, does not
// match before a final newline.
TEST(RegexSyntax, HostSpellingsThatPcreWritesOtherwise) {
  struct Case {
    const char* pattern;
    std::string subject;
    bool match;
  } cases[] = {
      {"^\\u00e9$", "\u00e9", true},    {"^\\U0001F600$", "\U0001F600", true}, {"a\\Z", "a\n", false},
      {"a$", "a\n", true},              {"^[[:alpha:]]+$", ":ahp", false},     {"^[[:alpha:]]+$", "a]]", true},
      {"^[]a]+$", "]a", true},          {"^[^]a]$", "b", true},                {"^[a-]+$", "-a", true},
      {"^[\\]]$", "]", true},           {"^\\w+$", "\u00e9t\u00e9_1", true},    {"^\\d$", "\u0663", true},
      {"(?P<n>a)(?P=n)", "aa", true},   {"(?#note)a", "a", true},              {"\\bk", "a k", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Regex(c.pattern).search(c.subject).has_value(), c.match) << c.pattern << " on " << c.subject;
  }
}

TEST(RegexLimits, HostileInputGivesNoMatchQuickly) {
  // Forty letters can be split into runs in 2^39 ways, and the b at the end makes every split
  // fail. The search must give up and report no match, without throwing.
  const Regex catastrophic("(a+)+$");
  std::string subject(40, 'a');
  subject += 'b';
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(catastrophic.search(subject));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

  // An unterminated script tag over a large page.
  const Regex script(R"re(<script[^>]+type=["\']application/ld\+json["\'][^>]*>(.*?)</script>)re", S | I);
  std::string page;
  // There are 2000 openings and no closing tag, so from each opening the lazy group can run to the
  // end of the page before it fails.
  for (int i = 0; i < 2000; ++i) page += "<script type=\"application/ld+json\">{\"x\": 1}";
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(script.search(page));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(RegexLimits, LongRepeatedGroupNeedsTheLargerJitStack) {
  // The number group of the price pattern over a long run of separated digits.
  const Regex re(R"(([0-9]+(?:[,\.\s][0-9]+)*))", I);
  std::string digits;
  // Gives 50,000 repeats of the inner group. The match must span all 100,001 bytes; a search that
  // gave up or stopped early would fail the size check.
  for (int i = 0; i < 50000; ++i) digits += "1,";
  digits += '1';
  auto m = re.search(digits);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(1)->size(), digits.size());
}

TEST(RegexThreads, OneCompiledPatternServesManyThreads) {
  const Regex re(R"((\d+)\s*(USD|EUR))", I);
  std::vector<std::thread> threads;
  std::vector<int> hits(4, 0);
  for (std::size_t t = 0; t < hits.size(); ++t) {
    // t is captured by value because the loop changes it while threads run. Each thread writes
    // just its own element of hits, and the vector keeps its size, so the counters need no lock.
    // They are read after the joins.
    threads.emplace_back([&, t] {
      std::string subject = "pay " + std::to_string(t) + " eur now";
      for (int k = 0; k < 2000; ++k) {
        auto m = re.search(subject);
        if (m && m->group(1) == std::to_string(t)) ++hits[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int h : hits) EXPECT_EQ(h, 2000);
}

// The compiled pattern and its source text must both travel with the move; the source object is
// not used again.
TEST(RegexMove, MovedPatternStillSearches) {
  Regex a("b+");
  Regex b(std::move(a));
  EXPECT_EQ(b.search("abbc")->group(0), "bb");
  EXPECT_EQ(b.pattern(), "b+");
}

}  // namespace
