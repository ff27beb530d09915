/*
 * Tests the low-level scans: caseless search, both as a free function and through a prepared text,
 * and backward search for either of two bytes. Fixed cases pin the special letters and the bounds,
 * then random texts are compared with slower references. Those are the regex engine for one
 * caseless mode, lower-casing the whole text for the other, and a plain byte loop for the backward
 * scan. The generators have fixed seeds, so failures repeat.
 */
#include "quorvant/platform/scan.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "quorvant/platform/regex.hpp"
#include "quorvant/platform/text.hpp"

namespace {

namespace scan = quorvant::platform::scan;
using quorvant::platform::Regex;
using quorvant::platform::RegexFlags;
using Mode = scan::Caseless;

// The two modes differ on special letters. In regex mode the long s, the Kelvin sign and both
// Turkish i letters match s, k and i. Lower mode acts as if the text had been lower-cased: the
// long s stays itself, and U+0130 becomes i plus a combining dot. That dot separates i from n in
// the "in" case, but does no harm when the i ends the needle, as in "xi".
TEST(Scan, FindCaseless) {
  struct Case {
    const char* name;
    std::string hay;
    const char* needle;
    Mode mode;
    std::size_t want;
  } cases[] = {
      {"plain", "ab<META x", "<meta", Mode::regex, 2},
      {"none", "<met a", "<meta", Mode::regex, scan::npos},
      {"dotted capital I", "<t\u0130tle>", "<title", Mode::regex, 0},
      {"dotless i", "x<t\u0131tle", "<title", Mode::regex, 1},
      {"long s", "<\u017Fcript", "<script", Mode::regex, 0},
      {"Kelvin sign", "s\u212Au", "sku", Mode::regex, 0},
      {"long s is not s once lower-cased", "\u017Fchema.org/instock", "schema.org/instock", Mode::lower, scan::npos},
      {"Kelvin sign lower-cases to k", "SCHEMA.ORG/INSTOC\u212A", "schema.org/instock", Mode::lower, 0},
      {"dotted capital I only ends a lower-cased needle", "\u0130n", "in", Mode::lower, scan::npos},
      {"dotted capital I at the end", "x\u0130", "xi", Mode::lower, 0},
      {"needle at the very end", std::string(40, '.') + "ItemProp=", "itemprop=", Mode::regex, 40},
      {"needle longer than text", "sk", "sku", Mode::regex, scan::npos},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scan::find_caseless(c.hay, c.needle, 0, c.mode), c.want) << c.name;
    EXPECT_EQ(scan::CaselessText(c.hay).find(c.needle, 0, c.mode), c.want) << c.name;
  }
  // Starting at 1 passes over the occurrence at 0, and the result still counts from the start of
  // the text.
  EXPECT_EQ(scan::find_caseless("sku sku", "sku", 1), 4u);
  EXPECT_EQ(scan::rfind_either("a\"b'c", '"', '\'', 5), 3u);
  // The range runs from the floor up to but not including the end. From 4 to 5 it holds just the
  // c, so the quote at byte 3 is out of reach.
  EXPECT_EQ(scan::rfind_either("a\"b'c", '"', '\'', 5, 4), scan::npos);
}

// Random texts built from the letters that matter, against the engine (regex
// mode) and against lower-casing the text (lower mode), at every offset of
// the vector loops.
TEST(Scan, AgreesWithTheEngineAndWithLowerCase) {
  const std::vector<std::string> pieces = {"s", "S", "k", "K", "i", "I", "u", "<", "t", "c", "r", "p", "e", "l",
                                           "\u017F", "\u212A", "\u0130", "\u0131", "=", "\"", " ", "\u00e9", "x"};
  const char* needles[] = {"sku", "<script", "<title", "it", "stock", "ic", "e=", "k"};
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string hay;
    const int n = static_cast<int>(rng() % 60);
    for (int j = 0; j < n; ++j) hay += pieces[rng() % pieces.size()];
    // One prepared text serves all needles and both modes, so a search that disturbed its state
    // would show up in a later one.
    const scan::CaselessText prepared(hay);
    for (const char* needle : needles) {
      // The needles hold no regex operators, so each one is also a pattern that matches itself.
      const Regex re(needle, RegexFlags::ignore_case);
      const auto m = re.search(hay);
      const std::size_t want = m ? m->start() : scan::npos;
      EXPECT_EQ(scan::find_caseless(hay, needle), want) << hay << " / " << needle;
      EXPECT_EQ(prepared.find(needle), want) << hay << " / " << needle;
      const bool in_lower = quorvant::platform::text::lower(hay).find(needle) != std::string::npos;
      // Only presence is compared, because lower-casing changes byte lengths: the Kelvin sign
      // shrinks from three bytes to one, so offsets in the two texts need not agree.
      EXPECT_EQ(prepared.find(needle, 0, Mode::lower) != scan::npos, in_lower) << hay << " / " << needle;
    }
  }
}

// The vector backward scan against the byte loop, for every end and floor
// of random texts long enough to cross several blocks.
TEST(Scan, RfindEitherAgreesWithByteLoop) {
  constexpr char BYTES[] = {'"', '\'', '>', 'x', ' ', '\xC3', '\xA9'};
  // Clips the end to the text, then steps back one byte at a time and stops before going below the
  // floor. An empty range gives npos.
  const auto reference = [](std::string_view hay, char a, char b, std::size_t end, std::size_t floor) {
    for (end = std::min(end, hay.size()); end > floor;) {
      --end;
      if (hay[end] == a || hay[end] == b) return end;
    }
    return scan::npos;
  };
  std::mt19937 rng(3);
  for (int round = 0; round < 300; ++round) {
    std::string hay(rng() % 130, 'x');
    // A density of 1 makes each byte random. Near 40, long runs of x remain, so the scan has to
    // pass whole blocks without a hit.
    const std::size_t density = 1 + rng() % 40;  // one in `density` bytes is random
    for (char& c : hay)
      if (rng() % density == 0) c = BYTES[rng() % std::size(BYTES)];
    // Goes one past the size to check that an end beyond the text is clipped.
    for (std::size_t end = 0; end <= hay.size() + 1; ++end) {
      // Random steps of 1 to 5 keep the number of pairs down while still varying the alignment of
      // the floor.
      for (std::size_t floor = 0; floor <= end; floor += 1 + rng() % 5) {
        ASSERT_EQ(scan::rfind_either(hay, '"', '\'', end, floor), reference(hay, '"', '\'', end, floor))
            << hay << " end " << end << " floor " << floor;
        // Passing the same byte twice must act as a search for that single byte.
        ASSERT_EQ(scan::rfind_either(hay, '>', '>', end, floor), reference(hay, '>', '>', end, floor))
            << hay << " end " << end << " floor " << floor;
      }
    }
  }
}

}  // namespace
