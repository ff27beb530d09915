/*
 * Compares the exact strings that URLUnwrapper::unwrap and URLUnwrapper::extract_domain return
 * with expected ones. The tables follow a link through unwrap: a search-engine redirect gives way
 * to its decoded target, then the query fields are decoded, filtered, grouped by name and encoded
 * again before the parts are joined. Small tables go through expect_unwrap, while loops build
 * longer links that move a special byte across block boundaries. The tests share no state and can
 * run in any order.
 */
#include "quorvant/commerce/normalise/url_unwrapper.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "quorvant/errors.hpp"

namespace {

using quorvant::ValueError;
using quorvant::commerce::URLUnwrapper;

struct Case {
  std::string in;
  std::string want;
};

// The array is taken by reference so that N is deduced and a table can grow without a count to
// update. EXPECT_EQ does not stop the loop, so one run reports all failing links of a table, each
// with its input.
template <std::size_t N>
void expect_unwrap(const Case (&cases)[N]) {
  for (const auto& c : cases) EXPECT_EQ(URLUnwrapper::unwrap(c.in), c.want) << c.in;
}

// A non-empty "q" wins over "url" even when "url" comes first. The target is decoded once as a
// field of the outer link and its own query once more: "%25E2%2582%25AC" becomes "%E2%82%AC", then
// the euro sign, and is written as "%E2%82%AC" again. A target needs no scheme, as the
// "//cdn.example/x" and "relative/path" cases show.
TEST(Unwrap, FollowsRedirectLinksOnce) {
  const Case cases[] = {
      // The "q" target is decoded, then cleaned like any link.
      {"https://www.google.com/url?q=https%3A%2F%2Fshop.example%2Fp%3Fid%3D1%26utm_source%3Dx%26source%3Dlens"
       "%26color%3Dred&sa=U&ved=abc",
       "https://shop.example/p?id=1&color=red"},
      {"https://www.google.com/url?url=https://a.example/x&q=https://b.example/y", "https://b.example/y"},
      {"https://www.google.com/url?url=https://a.example/x?utm_medium=m%26k%3Dv", "https://a.example/x?k=v"},
      // An empty "q" is no value: "url" is used.
      {"https://www.google.com/url?sa=t&rct=j&q=&esrc=s&source=web&cd=&cad=rja&uact=8&ved=2ahUKEwjX"
       "&url=https%3A%2F%2Fwww.etsy.com%2Fes%2Flisting%2F550571276%2Fel-original%3Fga_order%3Dmost_relevant"
       "%26utm_source%3Dgoogle%26gclid%3DCj0KCQ&usg=AOvVaw3",
       "https://www.etsy.com/es/listing/550571276/el-original?ga_order=most_relevant"},
      // Neither "q" nor "url": the engine's link, without its tracking parameters.
      {"https://www.google.com/url?sa=t&ved=2ah&usg=AOv&rct=j", "https://www.google.com/url?rct=j"},
      {"https://www.google.com/url?q=", "https://www.google.com/url"},
      // Not redirects: marker in another case, a trailing slash, another path.
      {"https://www.GOOGLE.com/url?q=https://a.example/", "https://www.GOOGLE.com/url?q=https%3A%2F%2Fa.example%2F"},
      {"https://www.google.com/url/?q=https://a.example/", "https://www.google.com/url/?q=https%3A%2F%2Fa.example%2F"},
      {"https://www.google.com/search?q=https://a.example/",
       "https://www.google.com/search?q=https%3A%2F%2Fa.example%2F"},
      // A redirect inside a redirect is unwrapped only once.
      {"https://www.google.co.uk/url?q=https://www.google.com/url%3Fq%3Dhttps://inner.example/",
       "https://www.google.com/url?q=https%3A%2F%2Finner.example%2F"},
      {"https://www.google.com/url?q=https://a.example/p%23sec&sa=U", "https://a.example/p#sec"},
      {"https://www.google.com/url?q=https://shop.example/p%3Fa%3D1%2B2%26b%3D%25E2%2582%25AC",
       "https://shop.example/p?a=1+2&b=%E2%82%AC"},
      {"https://www.google.com/url?q=ftp://files.example/a;type=i", "ftp://files.example/a;type=i"},
      {"https://www.google.com/url?q=%2F%2Fcdn.example%2Fx", "//cdn.example/x"},
      {"https://www.google.com/url?q=relative/path%3Fx%3D1", "relative/path?x=1"},
  };
  expect_unwrap(cases);
}

// Fields with the same name move up to the first one, in their own order: "a=1&b=2&a=3" gives
// "a=1&a=3&b=2". Fields with an empty value go, but "b=%20" holds a space and stays as "b=+". A
// "%" that starts no valid escape is plain text and becomes "%25", while an escape that decodes to
// broken UTF-8 becomes U+FFFD. When no field is left, the "?" goes too.
TEST(Unwrap, CleansAndReencodesTheQuery) {
  const Case cases[] = {
      {"https://a.example/p?a=1&b=2&a=3", "https://a.example/p?a=1&a=3&b=2"},
      {"https://a.example/p?flag&x=&y=1", "https://a.example/p?y=1"},
      {"https://a.example/p?v=a b&w=a+b&z=a/b", "https://a.example/p?v=a+b&w=a+b&z=a%2Fb"},
      {"https://a.example/p?utm_source=x&UTM_Source=y&gclid=1&fbclid=2&msclkid=3&utm_term=t&utm_content=c"
       "&utm_campaign=k&UTM_MEDIUM=m",
       "https://a.example/p"},
      {"https://a.example/p?utm_id=7&ref=home&Source=lens", "https://a.example/p?utm_id=7&ref=home"},
      {"shop.example/p?utm_source=x&id=2", "shop.example/p?id=2"},
      {"https://a.example/p?k=%E2%82%AC&k2=%ZZ&k3=%C3", "https://a.example/p?k=%E2%82%AC&k2=%25ZZ&k3=%EF%BF%BD"},
      {"https://a.example/p?%C3%A9t%C3%A9=%E6%97%A5%E6%9C%AC", "https://a.example/p?%C3%A9t%C3%A9=%E6%97%A5%E6%9C%AC"},
      {"https://a.example/p?a=1&&a=&b=%20&a=2", "https://a.example/p?a=1&a=2&b=+"},
      {"https://shop.example/p?tag=a&tag=b&Tag=c&tag=a", "https://shop.example/p?tag=a&tag=b&tag=a&Tag=c"},
      {"https://shop.example/p?x=%25&y=100%&z=%2", "https://shop.example/p?x=%25&y=100%25&z=%252"},
      {"https://shop.example/search?q=red+shoes%2Bsocks&page=2&sort=price%20asc",
       "https://shop.example/search?q=red+shoes%2Bsocks&page=2&sort=price+asc"},
      // Non-ASCII path stays as written; the query is re-encoded as UTF-8.
      {"https://www.example.fr/produit/chaise-en-chêne?couleur=brûlé&utm_campaign=été&taille=XL#avis",
       "https://www.example.fr/produit/chaise-en-chêne?couleur=br%C3%BBl%C3%A9&taille=XL#avis"},
      {"https://www.amazon.co.jp/-/ja/dp/B0ABC?th=1&psc=1&pd_rd_w=x&content-id=amzn1.sym.1%3A2&ref_=pd_gw",
       "https://www.amazon.co.jp/-/ja/dp/B0ABC?th=1&psc=1&pd_rd_w=x&content-id=amzn1.sym.1%3A2&ref_=pd_gw"},
      {"https://a.example/p?q=1#", "https://a.example/p?q=1"},
      {"https://a.example/p?#frag", "https://a.example/p#frag"},
  };
  expect_unwrap(cases);
}

// Names are compared after decoding, so "a%20b" and "a+b" are both "a b" and form one group, while
// "a%2Bb" is the name "a+b" and stays apart. Comparing the raw text would split such groups and
// let "%75tm_source" through the tracking filter.
TEST(Unwrap, GroupsAndDropsNamesAsTheyDecode) {
  const Case cases[] = {
      {"https://a.example/p?%61=1&b=2&a=3", "https://a.example/p?a=1&a=3&b=2"},
      {"https://a.example/p?a%20b=1&a+b=2&a%2Bb=3", "https://a.example/p?a+b=1&a+b=2&a%2Bb=3"},
      {"https://a.example/p?%C3%A9=1&%c3%a9=2&\xc3\xa9=3", "https://a.example/p?%C3%A9=1&%C3%A9=2&%C3%A9=3"},
      // Tracking names in any case or escaped, KELVIN SIGN lower-casing to "k"; near misses stay.
      {"https://a.example/p?%75tm_source=1&utm_sourcf=2&xtm_source=3&mscl\xe2\x84\xaaid=4&MsClKiD=5"
       "&Utm_Content=6&k=7",
       "https://a.example/p?utm_sourcf=2&xtm_source=3&k=7"},
  };
  expect_unwrap(cases);
  // Beyond a few dozen fields names are grouped through a map: the same result.
  std::string query;
  std::string want;
  // With the two fields added after the loop, the query has 42 fields. The late "n3=x" has to move
  // up behind "n3=3", so it is placed there in the expected text.
  for (int i = 0; i < 40; ++i) {
    query += "n" + std::to_string(i) + "=" + std::to_string(i) + "&";
    want += "n" + std::to_string(i) + "=" + std::to_string(i) + (i == 3 ? "&n3=x" : "") + "&";
  }
  query += "n3=x&utm_source=y";
  // Takes off the "&" that the last round left behind, since the result has no trailing separator
  // once "utm_source" is dropped.
  want.pop_back();
  EXPECT_EQ(URLUnwrapper::unwrap("https://a.example/p?" + query), "https://a.example/p?" + want);
}

TEST(Unwrap, JoinsEveryShapeOfLinkAsSplit) {
  const Case cases[] = {
      {"https:x?a=1", "https:x?a=1"},         {"https://h?x=1", "https://h?x=1"},
      {"https://h;p", "https://h;p"},         {"https://h/a;?c=1", "https://h/a?c=1"},
      {" \x01https://h/p", "https://h/p"},    {"ht\ttps://h/p?a=1", "https://h/p?a=1"},
      {"tel:+1;ext=2", "tel:+1;ext=2"},       {"https:p/q;r", "https:p/q;r"},
      {"https:///p?a=1", "https:/p?a=1"},     {"HtTp://h/p?a=1", "http://h/p?a=1"},
      {"mailto:x@h", "mailto:x@h"},
  };
  expect_unwrap(cases);
}

// Links and queries are read in blocks of 16 and 64 bytes: each mark, at every
// offset and with tails of several lengths, comes back as it encodes.
TEST(Unwrap, ReencodesEachMarkAtEveryOffset) {
  struct Mark {
    std::string in;
    std::string value;   // as it comes back in a value
    std::string target;  // as it comes back from a redirect target, decoded once before
  };
  // Just "%2b" has a different value and target. In a value it decodes to a plus sign and is
  // written as "%2B"; in a redirect target the first decoding leaves "+", which the second reads
  // as a space and writes as "+".
  const Mark marks[] = {
      {"%2F", "%2F", "%2F"},          {"+", "+", "+"},
      {" ", "+", "+"},                {"%C3%A9", "%C3%A9", "%C3%A9"},
      {"\xc3\xa9", "%C3%A9", "%C3%A9"},  {"%e2", "%EF%BF%BD", "%EF%BF%BD"},
      {"%C3", "%EF%BF%BD", "%EF%BF%BD"}, {"*", "%2A", "%2A"},
      {"%4", "%254", "%254"},         {"%", "%25", "%25"},
      {"=", "%3D", "%3D"},            {"%2b", "%2B", "+"},  // the target's "+" is a space
      {"%E2%84%AA", "%E2%84%AA", "%E2%84%AA"}, {"%41", "A", "A"},
  };
  // The characters used here come back unescaped, so a difference in the result can be traced to
  // the mark. Each call starts again at "x": filler(16) is the 14 characters followed by "xy", and
  // a tail after "%4" gives "%4x", which is no escape.
  const auto filler = [](std::size_t n) {
    static constexpr std::string_view KEPT = "xyzXYZ_.-~0189";  // no hex digit after a mark
    std::string f;
    for (std::size_t i = 0; i < n; ++i) f += KEPT[i % KEPT.size()];
    return f;
  };
  const std::string head = "https://shop.example/p?";
  for (const Mark& m : marks) {
    // Offsets up to 139 carry the mark over the 16-byte steps and past 64 and 128. The tails put
    // it last, one byte before the end, or with just under or just over 16 bytes behind it.
    for (std::size_t at = 0; at < 140; ++at) {
      for (std::size_t tail : {0, 1, 15, 17}) {
        const std::string value = filler(at) + m.in + filler(tail);
        // The tracking field must vanish, and it makes the value end at "&" instead of at the end
        // of the link. The redirect form below covers the other ending; there, with no tail, a
        // final space is kept and comes back as "+", unlike the leading spaces that are stripped.
        EXPECT_EQ(URLUnwrapper::unwrap(head + "a=" + value + "&utm_source=1"),
                  head + "a=" + filler(at) + m.value + filler(tail))
            << m.in << " at " << at << " tail " << tail;
        // The same in a redirect target, decoded once first.
        EXPECT_EQ(URLUnwrapper::unwrap("https://www.google.com/url?q=" + head + "b%3D" + value),
                  head + "b=" + filler(at) + m.target + filler(tail))
            << m.in << " at " << at << " tail " << tail;
      }
    }
  }
}

TEST(Unwrap, RemovesTabsAndRepairsBytesAtEveryOffset) {
  const std::string link = "https://shop.example/a-long-path/for-blocks?x=1";
  // The upper bound is inclusive, so the last round appends the character after the final byte of
  // the link.
  for (std::size_t at = 8; at <= link.size(); ++at) {
    for (const char* tab : {"\t", "\r", "\n"}) {
      EXPECT_EQ(URLUnwrapper::unwrap(link.substr(0, at) + tab + link.substr(at)), link) << at;
    }
  }
  const std::string path = "https://shop.example/a-long-path-for-the-blocks";
  for (std::size_t at = 21; at <= path.size(); ++at) {
    EXPECT_EQ(URLUnwrapper::unwrap(path.substr(0, at) + "\xff" + path.substr(at)),
              path.substr(0, at) + "\xef\xbf\xbd" + path.substr(at))
        << at;
  }
}

// Covers output far longer than one block. The 400 bytes of "a%20" shrink to 200 bytes of "a+", so
// reading and writing positions drift apart as the value is decoded.
TEST(Unwrap, DecodesLongTargetsAndValues) {
  const std::string long_path = "https://shop.example/" + std::string(3000, 'p');
  EXPECT_EQ(URLUnwrapper::unwrap("https://www.google.com/url?q=" + long_path + "%3Fk%3D%C3%A9"),
            long_path + "?k=%C3%A9");
  std::string value;
  for (int i = 0; i < 100; ++i) value += "a%20";
  std::string want;
  for (int i = 0; i < 100; ++i) want += "a+";
  EXPECT_EQ(URLUnwrapper::unwrap("https://a.example/p?v=" + value), "https://a.example/p?v=" + want);
}

// A fragment that contains ":~:" is dropped whole, including an ordinary anchor in front of it:
// "#intro:~:text=foo" leaves nothing. The test is made on the raw text, so an escaped "%3A~%3A"
// does not count.
TEST(Unwrap, DropsTextFragmentsAndKeepsTheRest) {
  const Case cases[] = {
      {"https://a.example/p#:~:text=foo", "https://a.example/p"},
      {"https://a.example/p#intro:~:text=foo", "https://a.example/p"},
      {"https://a.example/p#:~:other", "https://a.example/p"},
      {"https://shop.example/p#section%20two:~:text=Hello%20World", "https://shop.example/p"},
      {"https://a.example/p#reviews", "https://a.example/p#reviews"},
      {"https://shop.example/p#%3A~%3Atext=foo", "https://shop.example/p#%3A~%3Atext=foo"},  // encoded: not a directive
      {"HTTPS://Shop.Example.COM/Item", "https://Shop.Example.COM/Item"},
      {"https://a.example/p;jsessionid=1?x=1", "https://a.example/p;jsessionid=1?x=1"},
      {"", ""},
  };
  expect_unwrap(cases);
}

// The keys of the index are the links, and each must come back byte for byte, so a link added
// there has to be in its cleaned form already. Without the index the test is skipped; an empty one
// fails, because the loop would then check nothing.
TEST(Unwrap, LeavesCleanRealLinksUnchanged) {
  const std::filesystem::path index = std::filesystem::path(QUORVANT_CORPUS_DIR) / "index.json";
  if (!std::filesystem::exists(index)) GTEST_SKIP() << "corpus absent";
  std::ifstream in(index);
  std::stringstream text;
  text << in.rdbuf();
  const auto links = boost::json::parse(text.str()).as_object();
  ASSERT_FALSE(links.empty());
  for (const auto& entry : links) {
    const std::string link(entry.key());
    EXPECT_EQ(URLUnwrapper::unwrap(link), link);
  }
}

// In the first link the outer address is well formed and just the target has an unclosed bracket,
// so the error has to come from parsing the target and pass through unwrap.
TEST(Unwrap, PropagatesTheParserError) {
  EXPECT_THROW((void)URLUnwrapper::unwrap("https://www.google.com/url?q=https://[::1/"), ValueError);
  EXPECT_THROW((void)URLUnwrapper::unwrap("http://[::1"), ValueError);
  EXPECT_THROW((void)URLUnwrapper::extract_domain("http://::1]/"), ValueError);
}

TEST(ExtractDomain, LowerCasesAndDropsOneWwwPrefix) {
  const Case cases[] = {
      {"https://WWW.Shop.Example.com:8080/p", "shop.example.com:8080"},
      {"shop.example.com/p", ""},
      {"https://www.www.example.com", "www.example.com"},
      {"https://user:Pw@WWW.x.com", "user:pw@www.x.com"},
      {"https://ÉXAMPLE.com/İ", "éxample.com"},
      {"http://[::1]:80/", "[::1]:80"},
      {"//WWW.cdn.example/x", "cdn.example"},
      {"https://wwwexample.com", "wwwexample.com"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(URLUnwrapper::extract_domain(c.in), c.want) << c.in;
}

}  // namespace
