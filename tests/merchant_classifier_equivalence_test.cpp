// The classifier's byte-level fast paths against a plain reading of its rules
// (full Unicode lower case through ICU, labels split into strings, the
// alphanumeric form and the words built one by one), on generated and
// realistic inputs.
#include "quorvant/commerce/normalise/merchant_classifier.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/escaped.hpp"
#include "quorvant/commerce/vocabulary/vocabulary.hpp"
#include "quorvant/platform/text.hpp"

namespace {

using quorvant::commerce::MARKETPLACE_DOMAINS;
using quorvant::commerce::MerchantClassifier;
using quorvant::commerce::RESELLER_DOMAINS;
using quorvant::commerce::TextSet;
using quorvant::models::MerchantCategory;
namespace text = quorvant::platform::text;

// --- the rules, read plainly ---------------------------------------------------

const std::vector<std::string> LEADING{"www", "store", "shop", "app", "m",  "us", "uk", "ca", "eu",
                                       "de",  "fr",    "es",   "it",  "jp", "cn", "in", "au"};
// These count only as the label before the last, and only when at least three labels remain:
// "acme.co.uk" gives "acme", while "co.uk" gives "co".
const std::vector<std::string> COMPOUND{"co", "com", "org", "net", "gov", "edu"};
const std::vector<std::string> NEVER{"the", "and", "official"};

bool listed(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Ill-formed UTF-8 is repaired before the case mapping. repaired is declared here so that it still
// exists while text::lower reads what ensure_utf8 returned.
std::string lower(std::string_view s) {
  std::string repaired;
  return text::lower(text::ensure_utf8(s, repaired));
}

std::string lowered_domain(std::string_view domain) { return std::string(text::strip(lower(domain))); }

bool in_table(const std::string& d, const TextSet& table) {
  for (std::string_view e : table) {
    if (d == e) return true;
    if (d.size() > e.size() && d.ends_with(e) && d[d.size() - e.size() - 1] == '.') return true;
  }
  return false;
}

// Splits on every dot, keeping empty labels, then takes leading labels off the front only.
// "shop.acme.co.uk" becomes acme, co, uk, and the compound rule picks "acme"; "de.acme.de" loses
// only its first "de".
std::string reference_sld(std::string_view domain) {
  const std::string d = lowered_domain(domain);
  std::vector<std::string> labels{""};
  for (char c : d) {
    if (c == '.') {
      labels.emplace_back();
    } else {
      labels.back() += c;
    }
  }
  while (!labels.empty() && listed(LEADING, labels.front())) labels.erase(labels.begin());
  // Counted after the leading labels are gone. The compound test has to come before the two-label
  // one, or "acme.co.uk" would give "co". "www" leaves no label and gives an empty string, which
  // reference_classify takes as too short.
  const std::size_t n = labels.size();
  if (n == 0) return "";
  if (n >= 3 && listed(COMPOUND, labels[n - 2])) return labels[n - 3];
  if (n >= 2) return labels[n - 2];
  return labels[0];
}

// Knows lower-case letters only, so the text has to be lowered first; a capital would be dropped
// as if it were punctuation.
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string alnum_form(const std::string& lowered) {
  std::string out;
  for (char c : lowered)
    if (alnum(c)) out += c;
  return out;
}

// Matches when one form contains the other, or when each word that counts occurs in the label. An
// empty alpha_sld is found in any nonempty form and so matches. A text without ASCII letters or
// digits is turned away first, since its empty form would be found in every label.
bool reference_is_match(std::string_view alpha_sld, std::string_view text) {
  if (text.empty()) return false;
  const std::string lowered = lower(text);
  const std::string alpha_text = alnum_form(lowered);
  if (alpha_text.empty()) return false;
  if (alpha_text.find(alpha_sld) != std::string::npos || std::string(alpha_sld).find(alpha_text) != std::string::npos)
    return true;
  std::vector<std::string> words{""};
  for (char c : lowered) {
    if (alnum(c)) {
      words.back() += c;
    } else if (!words.back().empty()) {
      words.emplace_back();
    }
  }
  // Stays false when every word is short or listed in NEVER, so "the and official" gives no match.
  // "Tools by Acme" against "acmetools" skips "by", finds "tools" and "acme", and matches although
  // "toolsbyacme" as a whole does not.
  bool kept = false;
  for (const std::string& w : words) {
    if (w.size() < 3 || listed(NEVER, w)) continue;
    if (std::string(alpha_sld).find(w) == std::string::npos) return false;
    kept = true;
  }
  return kept;
}

// The tables come before the names, so a marketplace stays one even when the brand equals its
// label. After that any one of brand, merchant and title is enough, and absent or empty ones are
// passed over.
MerchantCategory reference_classify(std::string_view domain, std::string_view title, std::optional<std::string_view> brand,
                                    std::optional<std::string_view> merchant) {
  const std::string d = lowered_domain(domain);
  if (d.empty()) return MerchantCategory::UNVERIFIED;
  if (in_table(d, MARKETPLACE_DOMAINS)) return MerchantCategory::MAJOR_MARKETPLACE;
  if (in_table(d, RESELLER_DOMAINS)) return MerchantCategory::RESELLER_SPECIALIST;
  const std::string alpha_sld = alnum_form(reference_sld(domain));
  // Length is measured on the alphanumeric form: "a-b.com" gives "ab" and stays unverified
  // whatever the texts say.
  if (alpha_sld.size() < 3) return MerchantCategory::UNVERIFIED;
  if (brand && !brand->empty() && reference_is_match(alpha_sld, *brand)) return MerchantCategory::OFFICIAL_BRAND;
  if (merchant && !merchant->empty() && reference_is_match(alpha_sld, *merchant))
    return MerchantCategory::OFFICIAL_BRAND;
  if (!title.empty() && reference_is_match(alpha_sld, title)) return MerchantCategory::OFFICIAL_BRAND;
  return MerchantCategory::UNVERIFIED;
}

// --- inputs ----------------------------------------------------------------------

std::string shown(std::string_view s) { return "\"" + quorvant::testing::escaped(s) + "\""; }

std::string shown_optional(std::optional<std::string_view> s) { return s ? shown(*s) : "<none>"; }

// Pieces that exercise case, whitespace, the three odd lower cases (U+212A
// gives "k", U+0130 gives "i" and a combining dot, U+017F and U+0131 give
// letters outside ASCII), other scripts and ill-formed UTF-8.
const std::vector<std::string> ODD{
    "\u212a", "\u0130", "\u0131", "\u017f", "\u00e9", "\u00df", "\u03a3", "\u30a2\u30af\u30e1", "\u00a0",
    "\u3000", "\u2028", "\u1680", "\x1c",   "\x1f",   "\t",     "\v",     "\xff",               "\xc3",
    "\xe2\x84", "\xe2", "\xc4", "\xed\xa0\x80", "\xf0\x9f", "\x80", "\xe2\x84\xaa\xaa", "\xc4\xb0\xb0", "\xc0\xaf",
    "\xef\xbf\xbd", "\u0307", "\u2126", "\u212b",
    // U+212A and U+0130 right after other characters beyond ASCII
    "\u00e9\u212a", "\xff\u212a", "\u30a2\u0130", "\u2019\u0130", "\xe2\u212a", "\xc4\u0130",
};
const std::vector<std::string> SPACES{" ", "\t", "\n", "\r", "\v", "\f", "\x1c", "\x1d", "\x1e", "\x1f",
                                      "\u00a0", "\u0085", "\u2000", "\u200a", "\u3000", "\u2028", "\u205f"};
// Leading labels, compound labels, names from the site tables and labels under three characters
// are mixed so that random joins reach different branches of the rules. The empty label gives two
// dots in a row.
const std::vector<std::string> LABELS{
    "acme", "acme-tools", "nike", "potterybarn", "johnlewis", "g-star", "lululemon", "zalando", "boden", "ab", "a",
    "x1", "kelvin", "istanbul", "store", "shop", "www", "m", "uk", "de", "jp", "co", "com", "net", "org", "edu",
    "gov", "au", "", "com:8080", "amazon", "ebay", "stockx", "goat", "rakuten", "etsy", "target", "12345", "a1b2",
    "the", "official", "tools", "notamazon", "verylonglabelwithmanyletters0123456789"};
const std::vector<std::string> WORDS{
    "Acme", "acme", "ACME", "Tools", "tools", "by", "the", "The", "and", "official", "Official", "Nike", "Air",
    "Max", "90", "Pottery", "Barn", "John", "Lewis", "G-Star", "RAW", "Kelvin", "Istanbul", "kelvin", "Boden",
    "Cotton", "Zalando", "lululemon", "AcmeTools", "acme-tools", "x1", "Ab", "a", "Q", "2nd", "Generation", "Inc."};
// Space is listed three times to be drawn more often. The empty separator runs two words together,
// which can change the result of the word rule but not the alphanumeric form.
const std::vector<std::string> SEPARATORS{" ", " ", " ", "-", ", ", " & ", "'", "/", ".", "", "\u00a0", "\u2019"};

// Draws repeat for a given seed within one build. The standard fixes the sequence of mt19937 but
// not how uniform_int_distribution maps it, so another standard library may give other inputs.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // n must be at least 1, since 0 - 1 wraps to the largest size_t. A list handed to pick must
  // therefore not be empty.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(unsigned percent) { return below(100) < percent; }
  const std::string& pick(const std::vector<std::string>& v) { return v[below(v.size())]; }

  // Letters flipped to upper case at random, and at times an odd piece put in.
  std::string mangle(std::string s, unsigned odd_percent) {
    for (char& c : s)
      if (c >= 'a' && c <= 'z' && chance(20)) c = static_cast<char>(c - 'a' + 'A');
    // The position is a byte offset and may equal the size, so a piece can land at the end, or
    // inside a multi-byte character and split it.
    if (chance(odd_percent)) s.insert(below(s.size() + 1), pick(ODD));
    if (chance(3)) {  // a letter written as U+212A or U+0130 in place of k or i
      // Only the first k or i is replaced. Setting bit 0x20 folds K to k, so one comparison covers
      // both cases, and what is not k is then i.
      const auto at = s.find_first_of("kKiI");
      if (at != std::string::npos) s.replace(at, 1, (s[at] | 0x20) == 'k' ? "\u212a" : "\u0130");
    }
    return s;
  }

  std::string domain() {
    std::string d;
    // Table entries with up to two labels in front. A missing dot gives near misses such as
    // "notamazon.com", and a label added behind moves the entry away from the end, the only place
    // where it counts.
    if (chance(30)) {
      std::vector<std::string_view> entries(MARKETPLACE_DOMAINS.begin(), MARKETPLACE_DOMAINS.end());
      entries.insert(entries.end(), RESELLER_DOMAINS.begin(), RESELLER_DOMAINS.end());
      const std::size_t before = below(3);
      for (std::size_t i = 0; i < before; ++i) d += pick(LABELS) + (chance(90) ? "." : "");
      d += entries[below(entries.size())];
      if (chance(15)) d += "." + pick(LABELS);
    } else {
      const std::size_t labels = 1 + below(5);
      for (std::size_t i = 0; i < labels; ++i) d += (i ? "." : "") + pick(LABELS);
    }
    d = mangle(d, 10);
    // Added after mangling, so that the spaces stand at the outer ends where stripping acts. The
    // long prefix comes last and can leave a leading space inside the domain.
    if (chance(15)) d = pick(SPACES) + d;
    if (chance(15)) d += pick(SPACES);
    if (chance(2)) d = std::string(300, 'q') + "." + d;  // beyond the stack buffers
    return d;
  }

  std::string phrase() {
    std::string s;
    const std::size_t words = below(6);
    for (std::size_t i = 0; i < words; ++i) s += (i ? pick(SEPARATORS) : "") + pick(WORDS);
    if (chance(5)) s = pick(LABELS);
    if (chance(3))
      for (int i = 0; i < 40; ++i) s += " " + pick(WORDS);  // beyond the inline search and the stack buffers
    return mangle(s, 15);
  }

  std::optional<std::string> maybe_phrase() {
    if (chance(25)) return std::nullopt;
    return phrase();
  }

 private:
  std::mt19937 rng_;
};

// The view points into s, so the caller has to keep the string in a variable for as long as the
// view is used.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// classify alone can hide a difference, since a table hit returns before the texts are looked at,
// so the label and each single match are compared as well. ASSERT leaves only this function; a
// caller has to ask HasFatalFailure to stop its own loop.
void expect_same(std::string_view domain, std::string_view title, std::optional<std::string_view> brand,
                 std::optional<std::string_view> merchant) {
  const std::string context = "domain " + shown(domain) + " title " + shown(title) + " brand " + shown_optional(brand) +
                              " merchant " + shown_optional(merchant);
  ASSERT_EQ(MerchantClassifier::classify(domain, title, brand, merchant),
            reference_classify(domain, title, brand, merchant))
      << context;
  const std::string sld = reference_sld(domain);
  ASSERT_EQ(MerchantClassifier::_extract_sld(domain), sld) << context;
  const std::string alpha_sld = alnum_form(sld);
  for (std::optional<std::string_view> t : {std::optional<std::string_view>(title), brand, merchant}) {
    if (!t) continue;
    ASSERT_EQ(MerchantClassifier::_is_match(alpha_sld, *t), reference_is_match(alpha_sld, *t))
        << "alpha_sld " << shown(alpha_sld) << " text " << shown(*t);
  }
}

TEST(MerchantClassifierEquivalence, GeneratedInputs) {
  Generator g(20261218);
  for (int i = 0; i < 20000; ++i) {
    const std::string domain = g.domain();
    const std::string title = g.chance(20) ? std::string() : g.phrase();
    const std::optional<std::string> brand = g.maybe_phrase();
    const std::optional<std::string> merchant = g.maybe_phrase();
    expect_same(domain, title, view(brand), view(merchant));
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A label written into each text, so that containment and the word rule both
// come into play far more often than with unrelated texts.
TEST(MerchantClassifierEquivalence, TextsNamingTheLabel) {
  Generator g(7);
  for (int i = 0; i < 20000; ++i) {
    const std::string& label = g.pick(LABELS);
    const std::string domain = g.mangle((g.chance(50) ? "www." : "") + label + (g.chance(50) ? ".com" : ".co.uk"), 10);
    // mangle still flips case when odd_percent is 0, so this label can hold capitals, hyphens or a
    // colon, unlike the form that expect_same builds.
    std::string alpha_sld;
    for (char c : g.mangle(label, 0)) alpha_sld += c;
    std::string text = g.phrase();
    text.insert(g.below(text.size() + 1), g.mangle(g.chance(50) ? label : g.pick(WORDS), 20));
    expect_same(domain, text, std::nullopt, std::nullopt);
    // _is_match takes any text as its label, not only an alphanumeric form.
    ASSERT_EQ(MerchantClassifier::_is_match(alpha_sld, text), reference_is_match(alpha_sld, text))
        << "alpha_sld " << shown(alpha_sld) << " text " << shown(text);
  }
}

// Each byte value, and each odd piece, at every position of a short domain and
// of short texts (ASCII runs meet the eight-byte boundaries at every offset).
TEST(MerchantClassifierEquivalence, EveryByteAtEveryPosition) {
  // A leading label, a hyphenated name and a compound suffix, so that an inserted piece can
  // disturb each step of finding the label.
  const std::string domain = "shop.acme-tools.co.uk";
  const std::string phrase = "Tools by Acme X";
  std::vector<std::string> pieces(ODD.begin(), ODD.end());
  for (int b = 0; b < 256; ++b) pieces.emplace_back(1, static_cast<char>(b));
  for (const std::string& piece : pieces) {
    for (std::size_t at = 0; at <= domain.size(); ++at) {
      std::string d = domain;
      d.insert(at, piece);
      // The brand "Acme" lies within "acmetools", so the result turns on what the inserted piece
      // does to the domain.
      expect_same(d, "", "Acme", std::nullopt);
      if (::testing::Test::HasFatalFailure()) return;
    }
    for (std::size_t at = 0; at <= phrase.size(); ++at) {
      std::string t = phrase;
      t.insert(at, piece);
      // Neither label contains "toolsbyacmex" or is contained in it, so the untouched phrase
      // matches by its words alone: "tools" and "acme" count, "by" and "X" are too short. The
      // second call leaves the title to decide alone.
      expect_same("acmetools.com", t, t, t);
      expect_same("acmexyztools.com", t, std::nullopt, std::nullopt);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// Shop domains and the titles, brands and merchant names of their pages, each
// domain with every page's texts.
TEST(MerchantClassifierEquivalence, RealisticInputs) {
  struct Page {
    std::string_view domain, title;
    std::optional<std::string_view> brand, merchant;
  };
  const Page pages[] = {
      {"www.amazon.com", "Apple AirPods Pro (2nd Generation) Wireless Ear Buds", "Apple", "Amazon.com"},
      {"www.ebay.co.uk", "Nike Air Max 90 Trainers UK 9 White", "Nike", std::nullopt},
      {"stockx.com", "Jordan 4 Retro Military Black", "Jordan", "StockX"},
      {"www.nike.com", "Nike Air Force 1 '07 Men's Shoes", "Nike", "Nike"},
      {"shop.acme-tools.com", "Cordless Drill 18V with Two Batteries", std::nullopt, "Acme Tools"},
      {"www.potterybarn.com", "Aubrey Woven Basket, Large", "Pottery Barn", "Pottery Barn"},
      {"us.boden.com", "Cotton Linen Shirt - Navy", std::nullopt, std::nullopt},
      {"www.johnlewis.co.uk", "Le Creuset Signature Cast Iron Round Casserole, 24cm", "Le Creuset", "John Lewis"},
      {"de.zalando.de", "adidas Originals SAMBA OG - Sneaker low - white", "adidas Originals", "Zalando"},
      {"www.wayfair.com", "Kelly Clarkson Home Rosalind 3 Piece Sectional", "Kelly Clarkson Home", "Wayfair"},
      {"www.rakuten.co.jp", "\u30a2\u30a6\u30c8\u30c9\u30a2 \u30b8\u30e3\u30b1\u30c3\u30c8", std::nullopt, std::nullopt},
      {"www.lifestyleasia.com", "The Best Watches of the Year", std::nullopt, "Lifestyle Asia"},
      {"m.target.com", "Stanley 40oz Quencher H2.0 FlowState Tumbler", "Stanley", "Target"},
      {"www.g-star.com", "Lenney Slim Jeans", "G-Star RAW", "G-Star"},
      {"shop.lululemon.com", "Align High-Rise Pant 28\"", "lululemon", "lululemon"},
      {"www.zara.com", "ZW COLLECTION LINEN BLEND SHIRT", "ZARA", "Zara Espa\u00f1a"},
      {"www.muji.eu", "\u7121\u5370\u826f\u54c1 Organic Cotton Tee", "MUJI", "\u7121\u5370\u826f\u54c1"},
      {"www.kiehls.com", "Ultra Facial Cream", "KIEHL\u2019S", "Kiehl's Since 1851"},
      {"www.galeries-lafayette.fr", "Sac \u00e0 main en cuir", "Longchamp", "Galeries Lafayette"},
      {"www.istanbulbazaar.com.tr", "\u0130STANBUL Hal\u0131 Kilim", "\u0130stanbul Bazaar", std::nullopt},
      {"WWW.\u212aELVIN.COM", "\u212aelvin Thermometer", "\u212aELVIN", "Kelvin Labs"},
      {"  shop.Example.co.uk \u00a0", "Example Widget", std::nullopt, "example"},
  };
  // All but 22 of the 484 pairs join a domain with another page's texts, which tries refusals and
  // chance matches too.
  for (const Page& domain : pages)
    for (const Page& texts : pages) {
      expect_same(domain.domain, texts.title, texts.brand, texts.merchant);
      if (::testing::Test::HasFatalFailure()) return;
    }
}

// The text pass reads case from bytes on the premise that U+212A and U+0130
// are the only characters beyond ASCII whose lower case holds ASCII, and that
// no character lower-cases to nothing. Checked on every code point.
TEST(MerchantClassifierEquivalence, OnlyTwoCharactersLowerCaseIntoAscii) {
  std::string all;
  std::vector<char32_t> points;
  // ASCII is left out because its lower case is ASCII anyway. Surrogates are skipped because they
  // have no well-formed UTF-8 encoding.
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    points.push_back(c);
    quorvant::platform::text::append_utf8(all, c);
    // The bar has no case, so it survives lowering and marks where each result ends, whatever its
    // length. It also keeps neighbours apart, which matters for the Greek capital sigma, whose
    // lower case depends on the letters around it.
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
    // Both characters matter: the dot is not alphanumeric and ends the word after "i", while the
    // alphanumeric form drops it and reads "istanbul".
    if (c == 0x130) {
      ASSERT_EQ(piece, "i\u0307");
    }
  }
  // Holds only if there were exactly as many bars as points, which rules out a character whose
  // lower case contains a bar.
  EXPECT_EQ(lowered.find('|', start), std::string::npos);
}

}  // namespace
