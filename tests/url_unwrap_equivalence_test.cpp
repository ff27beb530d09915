/*
 * Feeds the same links, queries and parts to the library and to a slow reference built here, and
 * requires equal text or equal error messages. The reference is layered: ref_unwrap splits with
 * ref_split, re-encodes the query through ref_parse_qs, and that decodes with ref_unquote_plus.
 * Input comes from the seeded LinkMaker, from lists of chosen links, and from loops that move one
 * special byte across block boundaries. UTF-8 repair, lower-casing and the tracking table are
 * shared with the library, so a change there moves both sides together and does not show up here.
 */
#include "quorvant/commerce/normalise/url_unwrapper.hpp"

// The link unwrapper and the query re-encoding take short cuts (no decoding
// of parts that encode to themselves, one pass over the query, stack
// buffers). These tests hold them to a plain transliteration of the rules —
// split, parse the query into a map, drop, form-encode, join — on generated
// and real links.

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "quorvant/commerce/vocabulary/vocabulary.hpp"
#include "quorvant/errors.hpp"
#include "quorvant/platform/text.hpp"
#include "quorvant/platform/url.hpp"

namespace {

using quorvant::ValueError;
using quorvant::commerce::URLUnwrapper;
namespace url = quorvant::platform::url;
namespace text = quorvant::platform::text;

// ---- the plain form --------------------------------------------------------

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Requires a character that is_hex accepts. Setting bit 0x20 folds capitals: "F" becomes "f",
// which gives 5 + 10 = 15.
int hex(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Decodes to raw bytes first and repairs UTF-8 once at the end, because escapes such as "%C3%A9"
// form a character only when taken together. "+" is recognised in the input, not in the decoded
// bytes, so "%2B" yields a plus that stays.
std::string ref_unquote_plus(std::string_view s) {
  std::string bytes;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      bytes += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      bytes += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      // Skips the two digits; the loop itself steps over the "%".
      i += 2;
    } else {
      // A "%" without two hex digits after it also ends here and stays literal, so "%4" decodes to
      // "%4".
      bytes += s[i];
    }
  }
  return text::repair_utf8(bytes);
}

std::string ref_quote_plus(std::string_view s) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // The cast keeps the table index in range: byte 0xC3 must give 12 and 3, hence "%C3", where a
    // signed char could shift to a negative index.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

using Map = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Groups decoded values under decoded names. A vector searched from the front stands in for a map
// because the order of first appearance decides the output order.
Map ref_parse_qs(std::string_view query) {
  Map map;
  std::size_t pos = 0;
  // The bound is inclusive so that the field after the last "&" is visited even when it is empty.
  // The final field sets pos to size + 1, which ends the loop.
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view field = query.substr(pos, amp - pos);
    pos = amp + 1;
    const std::size_t eq = field.find('=');
    // Drops fields with no "=" or nothing after it. "=v" passes, with an empty name.
    if (eq == std::string_view::npos || eq + 1 == field.size()) continue;
    // Decoding comes after the split, so an escaped "&" or "=" is data and cannot create another
    // field.
    const std::string name = ref_unquote_plus(field.substr(0, eq));
    const std::string value = ref_unquote_plus(field.substr(eq + 1));
    // Names are compared decoded, so "a" and "%61" share one entry.
    auto it = map.begin();
    while (it != map.end() && it->first != name) ++it;
    if (it == map.end()) {
      map.push_back({name, {value}});
    } else {
      it->second.push_back(value);
    }
  }
  return map;
}

// Expects a decoded name; that is how "utm%5Fsource" and "UTM_Source" reach the table as the same
// text.
bool ref_tracking(const std::string& name) {
  return quorvant::commerce::TRACKING_PARAMS.contains(text::lower(name));
}

std::string ref_reencode(std::string_view query, bool (*drop)(const std::string&)) {
  std::string out;
  for (const auto& [name, values] : ref_parse_qs(query)) {
    if (drop(name)) continue;
    for (const auto& v : values) {
      // Testing the output for emptiness is enough to place separators, since any pair written
      // adds at least its "=".
      if (!out.empty()) out += '&';
      out += ref_quote_plus(name) + "=" + ref_quote_plus(v);
    }
  }
  return out;
}

// Splitting by the generic syntax; the validation of bracketed and non-ASCII
// network locations is the library's own (it is not a short cut).
url::ParsedUrl ref_split(std::string_view link) {
  // Only leading blanks and control bytes are skipped; trailing ones stay part of the link.
  std::size_t b = 0;
  while (b < link.size() && static_cast<unsigned char>(link[b]) <= 0x20) ++b;
  std::string s;
  // Runs before the search for a scheme, so "ht\ttps:" is read as "https:".
  for (char c : link.substr(b)) {
    if (c != '\t' && c != '\r' && c != '\n') s += c;
  }
  url::ParsedUrl p;
  std::string rest = s;
  // A colon at the front, or text that does not begin with an ASCII letter, means there is no
  // scheme: "1x:" stays in the path.
  if (const std::size_t colon = rest.find(':'); colon != std::string::npos && colon > 0 &&
                                                 std::isalpha(static_cast<unsigned char>(rest[0])) &&
                                                 (static_cast<unsigned char>(rest[0]) < 0x80)) {
    bool ok = true;
    for (std::size_t i = 0; i < colon; ++i) {
      const char c = rest[i];
      ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                  c == '-' || c == '.');
    }
    // With any other character before the colon the text is left whole, and the colon is ordinary
    // path text.
    if (ok) {
      for (std::size_t i = 0; i < colon; ++i) p.scheme += static_cast<char>(std::tolower(rest[i]));
      rest = rest.substr(colon + 1);
    }
  }
  if (rest.starts_with("//")) {
    // The search starts after the two slashes, and the minimum turns "not found" into the end of
    // the text. For "//h?x=1" end is 3, leaving "h" as the location and "?x=1" as the rest.
    const std::size_t end = std::min(rest.find_first_of("/?#", 2), rest.size());
    p.netloc = rest.substr(2, end - 2);
    rest = rest.substr(end);
    const bool open = p.netloc.find('[') != std::string::npos;
    const bool close = p.netloc.find(']') != std::string::npos;
    if (open != close) throw ValueError("Invalid IPv6 URL");
    // The library call is made for its exceptions and its result is discarded. The added "//"
    // makes it read the text as a network location. Plain ASCII hosts without brackets skip it.
    if (open || !text::is_valid_utf8(p.netloc) ||
        std::any_of(p.netloc.begin(), p.netloc.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      (void)url::urlparse("//" + p.netloc);  // throws as the library does
    }
  }
  // The fragment must be cut before the query is looked for, or a "?" inside the fragment would
  // start one.
  if (const std::size_t h = rest.find('#'); h != std::string::npos) {
    p.fragment = rest.substr(h + 1);
    rest = rest.substr(0, h);
  }
  if (const std::size_t q = rest.find('?'); q != std::string::npos) {
    p.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // The empty scheme is listed, so links without a scheme have parameters split off too.
  static const std::vector<std::string> uses_params{"",     "ftp",   "hdl",   "prospero", "http", "imap",
                                                    "https", "shttp", "rtsp", "rtsps",    "rtspu", "sip",
                                                    "sips", "mms",   "sftp", "tel"};
  if (std::find(uses_params.begin(), uses_params.end(), p.scheme) != uses_params.end()) {
    const std::size_t slash = rest.rfind('/');
    // Searching from the last slash keeps earlier semicolons in the path: "/a;b/c;d" gives the
    // path "/a;b/c" and the parameters "d".
    const std::size_t semi = rest.find(';', slash == std::string::npos ? 0 : slash);
    if (semi != std::string::npos) {
      p.params = rest.substr(semi + 1);
      rest = rest.substr(0, semi);
    }
  }
  p.path = rest;
  return p;
}

// Repairs the text, splits it, replaces a redirect by its target, cleans the query and fragment,
// then joins. The order matters: the cleaning applies to the target, not to the redirect around
// it.
std::string ref_unwrap(std::string_view link) {
  if (link.empty()) return "";
  const std::string valid = text::repair_utf8(link);
  url::ParsedUrl p = ref_split(valid);
  // The path is compared without its parameters, so "/url;x" counts as a redirect while "/url/"
  // and "/URL" do not. The host test is case-sensitive.
  if (p.netloc.find("google.") != std::string::npos && p.path == "/url") {
    std::optional<std::string> target;
    // "q" is preferred over "url" wherever they stand in the query, and the first value of a
    // repeated name is taken.
    for (const char* key : {"q", "url"}) {
      for (const auto& [name, values] : ref_parse_qs(p.query)) {
        if (name == key && !target) target = values.front();
      }
    }
    // The target replaces all components, the outer fragment included. This happens once, so a
    // target that is itself a redirect is not followed further.
    if (target) p = ref_split(*target);
  }
  p.query = p.query.empty() ? "" : ref_reencode(p.query, ref_tracking);
  // The whole fragment goes, even a part before the marker: "a:~:text=b" leaves nothing.
  if (p.fragment.starts_with(":~:") || p.fragment.find(":~:text=") != std::string::npos) p.fragment.clear();
  std::string out;
  if (!p.scheme.empty()) out += p.scheme + ":";
  if (!p.netloc.empty()) {
    out += "//" + p.netloc;
    // Without this slash a bare path would run into the host: "h" and "p" would join as "hp".
    if (!p.path.empty() && p.path.front() != '/') out += '/';
  }
  out += p.path;
  if (!p.params.empty()) out += ";" + p.params;
  if (!p.query.empty()) out += "?" + p.query;
  if (!p.fragment.empty()) out += "#" + p.fragment;
  return out;
}

// The outcome of a call: its text, or the error's message.
template <typename F>
std::string outcome(F&& f) {
  // The prefixes keep a returned text from equalling an error message. Exceptions other than
  // ValueError pass through and fail the test.
  try {
    return "ok:" + f();
  } catch (const ValueError& e) {
    return std::string("ValueError:") + e.what();
  }
}

// ---- generated links -------------------------------------------------------

class LinkMaker {
 public:
  explicit LinkMaker(unsigned seed) : rng_(seed) {}

  // Puts a link together from weighted choices, many of them malformed on purpose. Depth counts
  // nesting: value() may call back here with depth + 1, and query() passes the depth along.
  std::string link(int depth = 0) {
    std::string s;
    if (chance(5)) s += pick({" ", "\x01", "  \x1f"});
    s += pick({"https:", "https:", "http:", "HTTPS:", "Ftp:", "mailto:", "1x:", "", "tel:", "javascript:"});
    if (!chance(8)) s += "//" + pick(HOSTS);
    s += pick(PATHS);
    if (chance(10)) s += pick({"\t", "\n", "\r"});
    if (!chance(6)) s += "?" + query(depth);
    if (chance(3)) s += "#" + pick(FRAGMENTS);
    return s;
  }

  std::string query(int depth = 0) {
    std::string q;
    // About one query in 25 has 30 to 41 fields; the others have 0 to 6, so both the empty query
    // and long ones occur.
    const std::size_t fields = chance(25) ? 30 + rng_() % 12 : rng_() % 7;
    for (std::size_t i = 0; i < fields; ++i) {
      if (i > 0) q += chance(12) ? "&&" : "&";
      q += name();
      if (chance(12)) continue;  // no "="
      q += '=';
      q += value(depth);
    }
    return q;
  }

  std::string name() {
    if (chance(6)) return random_part();
    return pick(NAMES);
  }

  std::string value(int depth) {
    // A nested link is made only at depth 0, which stops the recursion after one level. Half of
    // them are inserted unencoded, so their "&" and "#" cut into the outer link.
    if (depth < 1 && chance(6)) {
      const std::string inner = link(depth + 1);
      return chance(2) ? encode(inner) : inner;
    }
    if (chance(3)) return random_part();
    return pick(VALUES);
  }

  // A part from bytes and escapes that stress the decoding and encoding.
  std::string random_part() {
    // Many atoms are pieces of multi-byte characters. Random neighbours therefore form both whole
    // sequences, such as "%C3" with "%A9", and broken ones.
    static const std::vector<std::string> atoms{
        "a",   "Z",   "0",   "_",   ".",   "-",   "~",   "+",   " ",   "/",   "%",   "%2",  "%2F", "%2f",
        "%20", "%41", "%7E", "%2B", "%25", "%3D", "%26", "%C3", "%A9", "%E2", "%82", "%AC", "%F0", "%9F",
        "%98", "%80", "%ED", "%A0", "%F4", "%90", "%8F", "%BF", "%C0", "%FF", "%e2", "é",   "\xff", "*",
        "=",   ":",   "%E2%84%AA", "K", "\xe2\x84\xaa", "\xc4\xb0", "\xc4\xb1", "\xc5\xbf", "%C4%B0"};
    std::string s;
    const std::size_t n = 1 + rng_() % 6;
    for (std::size_t i = 0; i < n; ++i) s += atoms[rng_() % atoms.size()];
    return s;
  }

 private:
  // Includes hosts that must be refused, such as "[::1" and "x]" with an unpaired bracket, so that
  // error messages are compared as well as results.
  static inline const std::vector<std::string> HOSTS{
      "www.google.com",  "www.google.co.uk", "google.de",      "www.GOOGLE.com",     "shop.example",
      "WWW.Shop.Example:8080", "user:pw@h.example", "\xc3\xa9.example", "[::1]:80", "[::1",
      "ex\xe2\x84\x80mple.com", "h%41st", "",                  "www.google.com:443", "x]"};
  static inline const std::vector<std::string> PATHS{
      "/url", "/url", "/url/", "/URL", "", "/p", "/a;b", "/a;b/c;d", "p", "/k%C3%BCche", "/\xc3\xbc", "/url;x",
      "/p/blue-lamp"};
  // Several names match only once decoded, such as "u%72l" for "url", while "+q" decodes to " q"
  // and must not match. The literal "\xc5\xbf" "a" is split because the hex escape would otherwise
  // take the "a" as a digit.
  static inline const std::vector<std::string> NAMES{
      "q",          "url",       "Q",         "%71",      "u%72l",     "+q",       "utm_source", "UTM_Source",
      "utm%5Fsource", "Utm_Medium", "utm_campaign", "utm_term", "utm_content", "gclid", "GCLID", "fbclid",
      "msclkid",    "mscl\xe2\x84\xaaid", "mscl%E2%84%AAid", "ved", "usg", "sa", "SA", "source", "\xc5\xbf" "a",
      "s\xc4\xb1", "sa%20", "a", "b", "a b", "a+b", "%C3%A9", "\xc3\xa9", "%c3%a9", "k%ZZ", "", "id", "ref",
      "tag", "Tag", "color", "ga_order", "x%2Fy", "%7E"};
  static inline const std::vector<std::string> VALUES{
      "1",     "",     "a b",  "a+b",   "a/b",    "%2F",  "%2f",  "%20",  "%",      "%4",  "%ZZ",  "%C3%A9",
      "%C3",   "%E2%82", "%FF", "%E0%80%AF", "%ED%A0%80", "%F0%9F%98%80", "%F4%90%80%80", "\xc3\xa9", "\xff",
      "#",     "%3A~%3Atext%3Dx", "~_.-", "*'()", "%41", "%7E", "%2B", "%25", "=", "a=b", "red",
      "most_relevant", "123%2C456", "wei%C3%9F", "%E2%82%AC", "%e2%82%ac", "8-3", "%2F%2Fcdn.example%2Fx",
      "https%3A%2F%2Fshop.example%2Fp%3Futm_source%3Dx%26id%3D1%23%3A~%3Atext%3Dy"};
  static inline const std::vector<std::string> FRAGMENTS{
      "reviews", ":~:text=x", "a:~:text=b", ":~:", "x#y", "%3A~%3Atext=x", "?q", "", "\xc3\xa9"};

  // True about once in `in` draws; the argument must not be zero, since it is a divisor.
  bool chance(unsigned in) { return rng_() % in == 0; }
  std::string pick(const std::vector<std::string>& v) { return v[rng_() % v.size()]; }
  std::string pick(std::initializer_list<const char*> v) { return *(v.begin() + rng_() % v.size()); }
  std::string encode(const std::string& s) {
    // Half of the links are fully form-encoded. In the other form "%" is not escaped, so escapes
    // within the link are decoded along with the outer query.
    if (chance(2)) return ref_quote_plus(s);
    std::string out;  // only the delimiters escaped, as engines often do
    for (char c : s) {
      if (c == '&') out += "%26";
      else if (c == '=') out += "%3D";
      else if (c == '?') out += "%3F";
      else if (c == '#') out += "%23";
      else out += c;
    }
    return out;
  }

  std::mt19937 rng_;
};

// ---- tests -----------------------------------------------------------------

TEST(UnwrapEquivalence, GeneratedLinksMatchThePlainForm) {
  // A fixed seed, so a failing link comes up again on the next run.
  LinkMaker maker(20261218);
  int redirects = 0;
  for (int i = 0; i < 40000; ++i) {
    const std::string link = maker.link();
    // A rough count by text, used below to make sure that changes to the lists or odds do not
    // starve the redirect branch.
    if (link.find("google.") != std::string::npos && link.find("/url?") != std::string::npos) ++redirects;
    // Stops at the first mismatch, since one broken rule could otherwise report thousands of
    // links.
    ASSERT_EQ(outcome([&] { return URLUnwrapper::unwrap(link); }), outcome([&] { return ref_unwrap(link); }))
        << "link: " << link;
  }
  EXPECT_GT(redirects, 1500);  // the generator reaches the redirect path often
}

TEST(UnwrapEquivalence, RealAndTypicalLinksMatchThePlainForm) {
  std::vector<std::string> links{
      "https://www.google.com/url?q=https://www.acme-tools.com/products/cordless-drill%3Futm_source%3Dlens%26color"
      "%3Dred&sa=U&ved=2ahUKEwi&usg=AOvVaw1",
      "https://www.google.com/url?sa=t&url=https%3A%2F%2Fshop.example.co.uk%2Fitem%2F42%3Fref%3Dhome&source=lens",
      "https://www.etsy.com/listing/1234567/handmade-ceramic-mug?ga_order=most_relevant&ga_search_type=all&gclid=abc"
      "&utm_medium=cpc#reviews",
      "https://www.amazon.com/dp/B07G2L3JMM/ref=sr_1_3?crid=2X&keywords=lamp&qid=1700000000&sprefix=lamp&sr=8-3",
      "https://www.wayfair.com/furniture/pdp/penhook-armchair-w005759888.html?piid=123%2C456&fbclid=IwAR",
      "https://shop.example.de/produkte/k%C3%BCchenlampe?farbe=wei%C3%9F&msclkid=xyz",
      "https://shop.example/p?MSCL\xe2\x84\xaaID=1&keep=2",  // KELVIN SIGN lower-cases to "k"
      "https://shop.example/p?\xc4\xb0" "d=1&s\xc4\xb1=2&\xc5\xbf" "a=3",
      "https://shop.example/p?a=%C3%A9&a=%c3%a9&b=1&a=3",
  };
  const std::filesystem::path index = std::filesystem::path(QUORVANT_CORPUS_DIR) / "index.json";
  // The corpus is optional: without the index file the links above are still checked. The keys of
  // its top-level object are the links.
  if (std::filesystem::exists(index)) {
    std::ifstream in(index);
    std::stringstream s;
    s << in.rdbuf();
    const boost::json::value doc = boost::json::parse(s.str());
    for (const auto& entry : doc.as_object()) links.emplace_back(entry.key());
  }
  for (const std::string& link : links) {
    EXPECT_EQ(outcome([&] { return URLUnwrapper::unwrap(link); }), outcome([&] { return ref_unwrap(link); }))
        << "link: " << link;
    // The same link behind a redirect, encoded both ways.
    for (const std::string& target : {ref_quote_plus(link), link}) {
      // When the link goes in unencoded, its own "&" ends the value of q early and its "#" starts
      // the outer fragment. Both sides must cut it at the same place.
      const std::string redirect = "https://www.google.com/url?sa=t&q=" + target + "&usg=x";
      EXPECT_EQ(outcome([&] { return URLUnwrapper::unwrap(redirect); }),
                outcome([&] { return ref_unwrap(redirect); }))
          << "link: " << redirect;
    }
  }
}

TEST(UnwrapEquivalence, QueriesReencodeAsTheMapRoundTrip) {
  LinkMaker maker(7);
  // The same rule twice because the parameter types differ: the library passes a view, the
  // reference a string. The two must be changed together.
  const auto drop_b = [](std::string_view n) { return n == "b" || n == "utm_source"; };
  const auto ref_drop_b = [](const std::string& n) { return n == "b" || n == "utm_source"; };
  for (int i = 0; i < 20000; ++i) {
    // Link text is valid UTF-8 by the time a query is re-encoded.
    const std::string query = text::repair_utf8(maker.query());
    ASSERT_EQ(url::reencode_query(query, drop_b), ref_reencode(query, ref_drop_b)) << "query: " << query;
    // The second pass drops nothing, so grouping and encoding are compared for all names.
    ASSERT_EQ(url::reencode_query(query, [](std::string_view) { return false; }),
              ref_reencode(query, [](const std::string&) { return false; }))
        << "query: " << query;
  }
}

TEST(UnwrapEquivalence, PartsDecodeAsUnquotePlus) {
  LinkMaker maker(11);
  for (int i = 0; i < 20000; ++i) {
    // Odd rounds join two parts before the repair, which gives longer input and lets half
    // characters meet across the seam.
    const std::string part = text::repair_utf8(maker.random_part() + (i % 2 ? maker.random_part() : ""));
    const std::string want = ref_unquote_plus(part);
    // Sizes from zero up make the same part fit in some rounds and overflow in others; the answer
    // must not depend on it.
    for (std::size_t size : {0, 3, 8, 64}) {
      std::array<char, 64> buffer;
      std::string storage;
      const std::string_view got = url::detail::decode_form_part(part, std::span(buffer.data(), size), storage);
      ASSERT_EQ(got, want) << "part: " << part << " buffer " << size;
    }
  }
}

// The query scan looks at 64-byte chunks of sixteen-byte blocks, with the
// last block of a query overlapping the one before, and decoding copies
// sixteen bytes at a time: each delimiter and escape is put at every offset
// across those boundaries, in queries and parts of every tail length.
TEST(UnwrapEquivalence, MarksAtEveryOffsetMatchThePlainForm) {
  const std::vector<std::string> marks{"%2F", "+",  "%C3%A9", "%E2%84%AA", "=",  "&",   "\xc3\xa9", "%",
                                       "%4",  "*",  "%e2",    "&&",        "==", "%C3", "%2B%2b",   " "};
  // Uses only characters that form-encoding leaves alone, so the mark is what forces decoding or
  // encoding work at the chosen offset.
  const auto filler = [](std::size_t n) {
    static constexpr std::string_view KEPT = "abcXYZ0189_.-~";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += KEPT[i % KEPT.size()];
    return s;
  };
  const auto drop = [](std::string_view n) { return n == "b" || n == "utm_source"; };
  const auto ref_drop = [](const std::string& n) { return n == "b" || n == "utm_source"; };
  for (const std::string& mark : marks) {
    // Offsets up to 139 carry the mark past two full 64-byte chunks. The tails then leave it at
    // the very end, or followed by just under or just over one sixteen-byte block.
    for (std::size_t at = 0; at < 140; ++at) {
      for (std::size_t tail : {0, 1, 15, 17}) {
        // Three shapes: the mark inside a value, inside a name, and inside a value followed by a
        // dropped field and a second mark at the end of the query.
        for (const std::string& query :
             {"a=" + filler(at) + mark + filler(tail), filler(at) + mark + "=v&b=" + filler(tail),
              filler(at % 9) + "=" + filler(at) + mark + "&utm_source=1&a=" + filler(tail) + mark}) {
          const std::string q = text::repair_utf8(query);
          ASSERT_EQ(url::reencode_query(q, drop), ref_reencode(q, ref_drop)) << "query: " << q;
          const std::string link = "https://shop.example/p?" + q;
          ASSERT_EQ(outcome([&] { return URLUnwrapper::unwrap(link); }), outcome([&] { return ref_unwrap(link); }))
              << "link: " << link;
          // The longest query built here is under 200 bytes, so this buffer has room for each of
          // them.
          std::array<char, 512> buffer;
          std::string storage;
          ASSERT_EQ(url::detail::decode_form_part(q, buffer, storage), ref_unquote_plus(q)) << "part: " << q;
        }
      }
    }
  }
}

// The one-pass byte check reads sixteen bytes at a time, the last block
// overlapping, and short links byte by byte: one odd byte at every offset.
TEST(UnwrapEquivalence, LinkBytesFindEveryOddByte) {
  // Lengths 1 to 40 cover links shorter than one block, exact multiples, and tails that need the
  // overlapping block.
  for (std::size_t size = 1; size <= 40; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      for (const char odd : {'\t', '\r', '\n', '\x80', '\xff', '\x0b', ' ', 'a'}) {
        std::string link(size, 'x');
        link[at] = odd;
        // The vertical tab, the space and the letter expect 0: they are controls that must not set
        // a flag. The cast is needed because a plain char of 0x80 may be negative.
        const unsigned want = (static_cast<unsigned char>(odd) >= 0x80 ? url::detail::LINK_NON_ASCII : 0U) |
                              (odd == '\t' || odd == '\r' || odd == '\n' ? url::detail::LINK_TAB_OR_NEWLINE : 0U);
        ASSERT_EQ(url::detail::link_bytes(link), want) << "size " << size << " at " << at << " byte " << int(odd);
      }
    }
  }
  EXPECT_EQ(url::detail::link_bytes(""), 0U);
}

// Tracking names are matched lower-cased through a table: names in mixed
// case, and near misses that differ in one byte at either end.
TEST(UnwrapEquivalence, TrackingNamesInAnyCaseMatchThePlainForm) {
  const std::vector<std::string> names{
      "UTM_CAMPAIGN", "Utm_Content", "uTm_TeRm", "utm_sourcE", "utm_sourcf", "xtm_source", "utm_medium",
      "UTM_MEDIUM",   "utm_mediun",  "utm_campaigN", "utm_campaign_", "_utm_campaign", "utm-source", "GcLiD",
      "gclie",        "FBCLID",      "fbclid2",  "MsClKiD",    "msclkie",    "VED",        "usG",
      "Sa",           "sb",          "SOURCE",   "sourcf",     "Source_",    "@tm_source", "utm_source\x7f"};
  for (const std::string& name : names) {
    // The name appears on both sides of a kept field, so a tracking name must vanish twice, while
    // a near miss must be grouped as "name=1&name=3&keep=2".
    const std::string link = "https://shop.example/p?" + name + "=1&keep=2&" + name + "=3";
    // Host and path are fixed and valid, so no error is expected and outcome() is not needed.
    EXPECT_EQ(URLUnwrapper::unwrap(link), ref_unwrap(link)) << "link: " << link;
  }
}

// Links that begin with, or nearly with, the schemes read without a scan;
// and heads that are, or are not, written back as they stand.
TEST(UnwrapEquivalence, SchemeAndHeadShapesMatchThePlainForm) {
  const std::vector<std::string> links{
      "https:",           "http:",          "https:x?a=1",       "http:x",           "https:/x",
      "https",            "httpsx://h/p",   "http::",            "https::/h",        "HTTPS://H/p",
      "HtTp://h/p?a=1",   "https://",       "https:///p?a=1",    "https://h",        "https://h?x=1",
      "https://h#f",      "https://h;p",    "https://h/a;b?c=1", "https://h/a;?c=1", " \x01https://h/p",
      "ht\ttps://h/p?a=1", "https://h/\np?a=1", "mailto:x@h",   "tel:+1;ext=2",     "https:p/q;r"};
  for (const std::string& link : links) {
    EXPECT_EQ(outcome([&] { return URLUnwrapper::unwrap(link); }), outcome([&] { return ref_unwrap(link); }))
        << "link: " << link;
  }
}

TEST(UnwrapEquivalence, DomainsMatchThePlainForm) {
  LinkMaker maker(3);
  for (int i = 0; i < 5000; ++i) {
    const std::string link = maker.link();
    // The domain is the lower-cased network location of the link as given; redirects are not
    // followed, and port and user part stay.
    const auto ref = [&] {
      if (link.empty()) return std::string();
      std::string d = text::lower(ref_split(text::repair_utf8(link)).netloc);
      if (d.starts_with("www.")) d.erase(0, 4);
      return d;
    };
    ASSERT_EQ(outcome([&] { return URLUnwrapper::extract_domain(link); }), outcome(ref)) << "link: " << link;
  }
}

}  // namespace
