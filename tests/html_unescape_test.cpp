#include "quorvant/platform/html_unescape.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace {

using quorvant::platform::html_unescape;

// Expected values are those of the host's html.unescape.
TEST(HtmlUnescape, NamedReferences) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"plain text, no reference", "plain text, no reference"},
      {"&amp;", "&"},
      {"&amp", "&"},  // legacy name without ';'
      {"&AMP;", "&"},
      {"&eacute;t&eacute;", "été"},
      {"&notin;", "∉"},
      {"&notit;", "¬it;"},  // longest known prefix, rest kept
      {"&noti", "¬i"},
      {"&ampx", "&x"},
      {"&ltX", "<X"},
      {"&lt;&gt", "<>"},
      {"&unknown;", "&unknown;"},
      {"&&lt;", "&<"},
      {"& amp;", "& amp;"},
      {"&amp;lt;", "&lt;"},  // decoded once only
      {"a&b&c;d", "a&b&c;d"},
      {"&CounterClockwiseContourIntegral;", "∳"},  // the longest name
      {"&NotEqualTilde;", "≂\314\270"},          // two code points
      {"&nbsp;x&nbsp", "\302\240x\302\240"},
      {"&é;", "&é;"},
      {"&café;", "&café;"},
      {"&😀;", "&😀;"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_unescape(c.in), c.out) << c.in;
}

TEST(HtmlUnescape, NumericReferences) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"&#65;&#x42;&#X43", "ABC"},
      {"&#0066x", "Bx"},
      {"&#;", "&#;"},
      {"&#x;", "&#x;"},
      {"&#xg;", "&#xg;"},
      {"&#", "&#"},
      {"&#0;", "\357\277\275"},  // U+FFFD
      {"&#13;", "\r"},
      {"&#128;", "€"},  // windows-1252 reading of C1 numbers
      {"&#x9F;", "Ÿ"},
      {"&#x81;", "\302\201"},  // unassigned in windows-1252: stays U+0081
      {"&#127;", ""},          // code points that are dropped
      {"&#11;", ""},
      {"&#x1F;", ""},
      {"&#xFDD0;", ""},
      {"&#xFFFE;", ""},
      {"&#x10FFFF;", ""},
      {"&#x10FFFD;", "\364\217\277\275"},
      {"&#xD800;", "\357\277\275"},  // surrogate
      {"&#1114111;", ""},
      {"&#1114112;", "\357\277\275"},  // beyond Unicode
      {"&#9999999999999999999999999999999999999999;", "\357\277\275"},
      {"&#xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "\357\277\275"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_unescape(c.in), c.out) << c.in;
}

// Random texts crowded with near-miss references, decoded by the host.
TEST(HtmlUnescape, AgreesWithTheHostOnRandomTexts) {
  std::ifstream in(QUORVANT_TEST_DATA "/embedded/html_unescape_cases.json", std::ios::binary);
  ASSERT_TRUE(in) << "missing html_unescape_cases.json";
  std::string data((std::istreambuf_iterator<char>(in)), {});
  auto cases = boost::json::parse(data).as_array();
  ASSERT_GT(cases.size(), 100u);
  for (const auto& c : cases) {
    std::string_view text = c.as_array().at(0).as_string();
    std::string_view want = c.as_array().at(1).as_string();
    EXPECT_EQ(html_unescape(text), want) << text;
  }
}

}  // namespace
