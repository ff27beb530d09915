#include "quorvant/commerce/normalise/merchant_classifier.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "quorvant/platform/text.hpp"

namespace {

using quorvant::commerce::MerchantClassifier;
using quorvant::models::MerchantCategory;
namespace text = quorvant::platform::text;

constexpr auto MAJOR = MerchantCategory::MAJOR_MARKETPLACE;
constexpr auto RESELLER = MerchantCategory::RESELLER_SPECIALIST;
constexpr auto OFFICIAL = MerchantCategory::OFFICIAL_BRAND;
constexpr auto UNVERIFIED = MerchantCategory::UNVERIFIED;

TEST(MerchantClassifier, ExtractSldDropsLeadingLabelsAndCompoundSuffixes) {
  struct Case {
    std::string_view domain, sld;
  } cases[] = {
      {"shop.acme.com", "acme"},
      {"acme.co.uk", "acme"},
      {"acme.com.au", "acme"},
      {"news.acme.co.uk", "acme"},
      {"uk.acme.com", "acme"},
      {"de.acme.de", "acme"},
      {"www.shop.m", ""},  // only leading labels
      {"www", ""},
      {"www.", ""},
      {"acme", "acme"},
      {"store.com", "com"},
      {".com", ""},
      {"acme..com", ""},  // empty labels stay
      {"www..acme.com", "acme"},
      {"acme.com:8080", "acme"},  // the port stays on the last label
      {"a.b.c.d", "c"},
      {"co.uk", "co"},
      {"a.co.uk", "a"},
      {"  WWW.Acme.COM ", "acme"},
      {"shop.acme-tools.com", "acme-tools"},
      {"\u212aelvin.com", "kelvin"},             // KELVIN SIGN lower-cases to "k"
      {"\u0130stanbul.com", "i\u0307stanbul"},  // full lower case of U+0130
  };
  for (const auto& c : cases)
    EXPECT_EQ(MerchantClassifier::_extract_sld(c.domain), c.sld) << "domain \"" << c.domain << "\"";
}

TEST(MerchantClassifier, IsMatchByContainmentOrByEveryWord) {
  struct Case {
    std::string_view alpha_sld, text;
    bool match;
  } cases[] = {
      {"abc", "", false},
      {"", "abc", true},  // the empty form occurs in every text
      {"abc", "ABC", true},
      {"acmetools", "ACME", true},       // the text's form occurs in the label
      {"acme", "acme tools", true},      // the label occurs in the text's form
      {"acmetools", "Tools by Acme", true},  // "by" is too short to count
      {"acmetools", "Tools and Acme", true},
      {"acmetools", "the acme", true},
      {"acmetools", "the and official", false},  // no word is kept
      {"acmetools", "Tools & Acme Hardware", false},
      {"acmetools", "Acme Anvil", false},
      {"acme", "!!!", false},
      {"acme", "\u30a2\u30af\u30e1", false},  // no ASCII letter or digit
      {"kelvin", "\u212aELVIN", true},
      {"istanbul", "\u0130STANBUL Shop", true},  // the combining dot is dropped
      {"acme", "Acm\u00e9 Acme", true},
      {"acmeshop", "Acm\u00e9 shop", true},  // non-ASCII letters split words: "acm", "shop"
      {"acmeshop", "Acm\u00e9 shoe", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MerchantClassifier::_is_match(c.alpha_sld, c.text), c.match)
        << "alpha_sld \"" << c.alpha_sld << "\" text \"" << c.text << "\"";
}

TEST(MerchantClassifier, Classify) {
  struct Case {
    std::string_view domain, title;
    std::optional<std::string_view> brand, merchant;
    MerchantCategory expected;
  } cases[] = {
      {"", "", {}, {}, UNVERIFIED},
      {"   ", "Acme", "Acme", {}, UNVERIFIED},
      {"amazon.com", "", {}, {}, MAJOR},
      {"www.amazon.com", "", {}, {}, MAJOR},
      {"smile.amazon.co.uk", "", {}, {}, MAJOR},
      {"  AMAZON.COM ", "", {}, {}, MAJOR},
      {"m.ebay.de", "", {}, {}, MAJOR},
      {"notamazon.com", "", {}, {}, UNVERIFIED},  // no dot before the entry
      {"amazon.com.evil.net", "", {}, {}, UNVERIFIED},
      {"amazon.com", "", "Amazon", {}, MAJOR},  // the site table beats the brand
      {"stockx.com", "", "StockX", {}, RESELLER},
      {"www.stockx.com", "", {}, {}, RESELLER},
      {"ab.com", "Ab", "Ab", "Ab", UNVERIFIED},  // a two-letter label never counts
      {"a-b.com", "", "ab", {}, UNVERIFIED},
      {"acme-tools.com", "", "", "Acme", OFFICIAL},
      {"acme-tools.com", "", "Tools by Acme", {}, OFFICIAL},
      {"acme-tools.com", "Acme Anvil", {}, {}, UNVERIFIED},
      {"acme.com", "Acme Anvil 3000", {}, {}, OFFICIAL},
      {"acme.com", "", "\u30a2\u30af\u30e1", {}, UNVERIFIED},
      {"acme.com", "The Official Store", {}, {}, UNVERIFIED},
      {"acme.com", "", "The official Acme", {}, OFFICIAL},
      {"acme.com", "Roadrunner", "Roadrunner", "Acme", OFFICIAL},  // any one is enough
      {"acme.com", "Roadrunner", "Coyote", "Mesa", UNVERIFIED},
      {"acme.com", "Acme", "", "", OFFICIAL},  // empty brand and merchant are skipped
      {"shop.nike.com", "", "NIKE, Inc.", {}, OFFICIAL},
      {"nike.com", "Air Max 90", {}, {}, UNVERIFIED},
      {"\u212aelvin.com", "", "kelvin", {}, OFFICIAL},
      {"istanbul.com", "", "\u0130stanbul", {}, OFFICIAL},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MerchantClassifier::classify(c.domain, c.title, c.brand, c.merchant), c.expected)
        << "domain \"" << c.domain << "\" title \"" << c.title << "\" brand \"" << c.brand.value_or("<none>")
        << "\" merchant \"" << c.merchant.value_or("<none>") << "\"";
}

TEST(MerchantClassifier, LongAndInvalidTextIsSafe) {
  // Forms longer than the stack buffer move to the heap.
  std::string long_title;
  for (int i = 0; i < 200; ++i) long_title += "acme ";
  EXPECT_EQ(MerchantClassifier::classify("acme.com", long_title), OFFICIAL);
  std::string long_label(300, 'q');
  EXPECT_EQ(MerchantClassifier::classify(long_label + ".COM", "", std::string(300, 'Q')), OFFICIAL);
  EXPECT_EQ(MerchantClassifier::classify("Shop." + long_label + ".com", "", "qqq"), OFFICIAL);
  // Beyond the words kept on the stack, every word still has to count.
  std::string many_words;
  for (int i = 0; i < 40; ++i) many_words += "tools acme ";
  EXPECT_TRUE(MerchantClassifier::_is_match("acmexyztools", many_words));
  EXPECT_FALSE(MerchantClassifier::_is_match("acmexyztools", many_words + "anvil"));
  // Invalid UTF-8 reads as U+FFFD, which separates words.
  EXPECT_EQ(MerchantClassifier::classify("acme.com\xff", "", "Ac\xffme"), OFFICIAL);
  EXPECT_TRUE(MerchantClassifier::_is_match("acmeshop", "Acm\xffshop"));
  EXPECT_FALSE(MerchantClassifier::_is_match("acmeshop", "Acm\xff\xfeshoe"));
  EXPECT_EQ(MerchantClassifier::_extract_sld("\xc3.Acme.com"), "acme");
}

// Domains and texts are read eight bytes at a time: dots, upper-case letters,
// the host's whitespace and the odd lower cases at every offset.
TEST(MerchantClassifier, ReadsEveryOffsetOfDomainsAndTexts) {
  for (std::size_t k = 0; k < 40; ++k) {
    const std::string q(k, 'q');
    const std::string at = "k=" + std::to_string(k);
    EXPECT_EQ(MerchantClassifier::classify(q + ".Amazon.COM"), MAJOR) << at;
    EXPECT_EQ(MerchantClassifier::classify("x." + q + ".stockx.com"), RESELLER) << at;
    EXPECT_EQ(MerchantClassifier::classify("Q" + q + "amazon.com"), UNVERIFIED) << at;
    std::string label = "lab" + q;
    label[k % label.size()] = 'L';
    std::string lowered = label;
    lowered[k % label.size()] = 'l';
    EXPECT_EQ(MerchantClassifier::_extract_sld("www." + label + ".co.uk"), lowered) << at;
    for (const char* space : {" ", "\t", "\x1c", "\u00a0", "\u3000"}) {
      EXPECT_EQ(MerchantClassifier::_extract_sld(space + q + "." + label + ".com" + space), lowered) << at;
    }
    const std::string pad(k, ' ');
    EXPECT_TRUE(MerchantClassifier::_is_match("acme", pad + "AcMe" + std::string(k % 9, '-'))) << at;
    EXPECT_TRUE(MerchantClassifier::_is_match("kelvin", pad + "\u212aELVIN")) << at;
    EXPECT_TRUE(MerchantClassifier::_is_match("istanbul", pad + "\u0130STANBUL")) << at;
    EXPECT_FALSE(MerchantClassifier::_is_match("acmetools", pad + "Acme \u00e9 Anvil")) << at;
  }
}

// The text pass reads case from bytes on the premise that U+212A and U+0130
// are the only characters beyond ASCII whose lower case holds ASCII, and that
// no character lower-cases to nothing. Checked on every code point.
TEST(MerchantClassifier, OnlyTwoCharactersLowerCaseIntoAscii) {
  std::string all;
  std::vector<char32_t> points;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    points.push_back(c);
    text::append_utf8(all, c);
    all += '|';
  }
  const std::string lowered = text::lower(all);
  std::size_t start = 0;
  for (char32_t c : points) {
    const std::size_t bar = lowered.find('|', start);
    ASSERT_NE(bar, std::string::npos) << "U+" << std::hex << static_cast<std::uint32_t>(c);
    const std::string_view piece(lowered.data() + start, bar - start);
    start = bar + 1;
    std::string ascii;
    for (char b : piece)
      if (static_cast<unsigned char>(b) < 0x80) ascii += b;
    const std::string_view want = c == 0x212A ? "k" : c == 0x130 ? "i" : "";
    ASSERT_FALSE(piece.empty()) << "U+" << std::hex << static_cast<std::uint32_t>(c);
    ASSERT_EQ(ascii, want) << "U+" << std::hex << static_cast<std::uint32_t>(c);
    if (c == 0x130) {
      ASSERT_EQ(piece, "i\u0307");
    }
  }
  EXPECT_EQ(lowered.find('|', start), std::string::npos);
}

}  // namespace
