#include "quorvant/commerce/metadata/detail/script_match.hpp"

#include <cstddef>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "quorvant/commerce/vocabulary/detail/page_regexes.hpp"
#include "quorvant/commerce/vocabulary/vocabulary.hpp"

namespace {

using quorvant::commerce::detail::LD_JSON_SCRIPT_PATTERN;
using quorvant::commerce::detail::match_ld_json_script;
using quorvant::commerce::detail::match_meta_tag;
using quorvant::commerce::detail::META_TAG_PATTERN;

// The hand matcher and the engine's anchored match agree at every character
// boundary of `text`: whether there is a match, its body and its end.
// Returns the number of matches.
std::size_t expect_same_as_engine(const std::string& text, const std::string& label) {
  std::size_t matches = 0;
  for (std::size_t start = 0; start <= text.size(); ++start) {
    if (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) continue;
    const auto want = LD_JSON_SCRIPT_PATTERN.match(text, start);
    const auto got = match_ld_json_script(text, start);
    EXPECT_EQ(got.has_value(), want.has_value()) << label << " at " << start << ": " << text;
    if (!want || !got) continue;
    ++matches;
    EXPECT_EQ(got->group_start, want->start(1)) << label << " at " << start << ": " << text;
    EXPECT_EQ(got->group_end, want->end(1)) << label << " at " << start << ": " << text;
    EXPECT_EQ(got->end, want->end()) << label << " at " << start << ": " << text;
  }
  return matches;
}

TEST(LdJsonScriptMatch, AgreesWithEngineOnCases) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"plain", R"(<script type="application/ld+json">{"a":1}</script>)"},
      {"single quotes, other attributes", R"(<script id=x type='application/ld+json' async>[]</script>)"},
      {"mixed quotes", R"(<script type="application/ld+json'>{}</script>)"},
      {"upper case", R"(<SCRIPT TYPE="APPLICATION/LD+JSON">{}</SCRIPT>)"},
      {"fold letters", "<\xC5\xBF" "cr\xC4\xB0pt type=\"appl\xC4\xB1" "cation/ld+j\xC5\xBF" "on\">{}</\xC5\xBF" "CR\xC4\xB0PT>"},
      {"no character before type", R"(<scripttype="application/ld+json">{}</script>)"},
      {"empty tag", R"(<script>type="application/ld+json">{}</script>)"},
      {"type after the tag", R"(<script src=a> type="application/ld+json">{}</script>)"},
      {"no closing tag", R"(<script type="application/ld+json">{})"},
      {"no '>' at all", R"(<script type="application/ld+json")"},
      {"two types", R"(<script type="text/x" type="application/ld+json">{}</script>)"},
      {"first close wins", R"(<script type="application/ld+json">a</script>b</script>)"},
      {"close before body", R"(</script><script type="application/ld+json">b</script>)"},
      {"spaced close", R"(<script type="application/ld+json">a</script ></script>)"},
      {"non-ASCII body", "<script type=\"application/ld+json\">\xC3\xA9\xE2\x82\xAC</script>"},
      {"non-ASCII in tag", "<script \xC3\xA9 type=\"application/ld+json\" \xE2\x84\xAA>{}</script>"},
      {"newlines", "<script\ntype=\"application/ld+json\"\n>\n{}\n</script>"},
      {"near misses", R"(<script type=application/ld+json>{}</script><script type="application/ld json">{}</script>)"},
  };
  std::size_t matches = 0;
  for (const Case& c : cases) matches += expect_same_as_engine(c.text, c.name);
  EXPECT_GE(matches, 10u);
}

TEST(LdJsonScriptMatch, AgreesWithEngineOnRandomMarkup) {
  // Scripts built part by part, each part a valid or a broken variant, mixed
  // with loose pieces.
  const std::vector<std::vector<std::string_view>> parts = {
      {"<script", "<SCRIPT", "<\xC5\xBF" "cript", "<scr\xC4\xB0pt", "<scr\xC4\xB1pt", "<scrip", "script"},
      {" ", "\n", " data-x ", "", ">", " \xC3\xA9 ", " type='text/x' "},
      {"type=", "TYPE=", "type =", "typ="},
      {"\"", "'", "", "`"},
      {"application/ld+json", "APPLICATION/LD+JSON", "appl\xC4\xB1" "cation/ld+j\xC5\xBF" "on", "application/json",
       "application/ld+jsonx"},
      {"\"", "'", "", " "},
      {"", " async", ">", " x=\"a\""},
      {">", "", " >"},
      {"{}", "", "\xE2\x84\xAA", "</scrip", "<script type=\"application/ld+json\">", "\n[1]\n"},
      {"</script>", "</SCRIPT>", "</\xC5\xBF" "cr\xC4\xB0pt>", "</script", "", "</script>x</script>"},
  };
  constexpr std::string_view LOOSE[] = {"<script", ">", "</script>", "'", "\"", " ", "x", "type=\"application/ld+json\""};
  std::mt19937 rng(11);
  const auto pick = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  std::size_t matches = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t segments = 1 + pick(3);
    for (std::size_t k = 0; k < segments; ++k) {
      if (pick(4) == 0) {
        text += LOOSE[pick(std::size(LOOSE))];
        continue;
      }
      for (const auto& variants : parts) {
        // The first variant most of the time, so that whole scripts are common.
        text += variants[pick(2) == 0 ? 0 : pick(variants.size())];
      }
    }
    matches += expect_same_as_engine(text, "round " + std::to_string(round));
  }
  EXPECT_GE(matches, 300u);  // enough whole scripts to compare matches, not only misses
}

TEST(LdJsonScriptMatch, LongScriptIsLeftToTheEngine) {
  // A body past the bound: the result is still the engine's.
  const std::string text = "<script type=\"application/ld+json\">" + std::string(3u << 20, 'x') + "</script>";
  const auto want = LD_JSON_SCRIPT_PATTERN.match(text, 0);
  const auto got = match_ld_json_script(text, 0);
  ASSERT_EQ(got.has_value(), want.has_value());
  if (want) {
    EXPECT_EQ(got->end, want->end());
  }
}

// Meta tags: the whitespace after "<meta" is the host's (U+001C to U+001F,
// U+0085, U+00A0, U+2000 to U+200A, U+3000 and others; not U+180E), and a
// run right before '>' gives its last character to the attributes.
TEST(MetaTagMatch, AgreesWithEngineOnRandomMarkup) {
  constexpr std::string_view PIECES[] = {
      "<meta", "<META", "<Meta", "<met", " ", "  ", "\t", "\n", "\x1C", "\x1F", "\xC2\x85", "\xC2\xA0",
      "\xE2\x80\x83", "\xE3\x80\x80", "\xE1\xA0\x8E", "\xE2\x80\x8B", ">", ">", "name=\"x\"",
      "content='y'", "\xC3\xA9", "a", "<"};
  std::mt19937 rng(13);
  std::size_t matches = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const auto pieces = std::uniform_int_distribution<int>(1, 10)(rng);
    for (int k = 0; k < pieces; ++k) {
      // Start most texts with a tag so that matches are common.
      text += k == 0 && round % 2 == 0 ? std::string_view("<meta")
                                       : PIECES[std::uniform_int_distribution<std::size_t>(0, std::size(PIECES) - 1)(rng)];
    }
    for (std::size_t start = 0; start <= text.size(); ++start) {
      if (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) continue;
      const auto want = META_TAG_PATTERN.match(text, start);
      const auto got = match_meta_tag(text, start);
      ASSERT_EQ(got.has_value(), want.has_value()) << "at " << start << ": " << text;
      if (!want) continue;
      ++matches;
      ASSERT_EQ(got->group_start, want->start(1)) << "at " << start << ": " << text;
      ASSERT_EQ(got->group_end, want->end(1)) << "at " << start << ": " << text;
      ASSERT_EQ(got->end, want->end()) << "at " << start << ": " << text;
    }
  }
  EXPECT_GE(matches, 200u);  // enough tags to compare matches, not only misses
}

}  // namespace
