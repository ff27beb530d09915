/*
 * Checks how links are split into six components, joined again, and how query strings are decoded
 * and re-encoded. Splitting is tested through the public urlparse, while joining, decoding and
 * re-encoding call functions in the detail namespace through small adapters defined here. Parsed
 * links are compared as printed text, so a failure shows all the components at once. Rejected
 * links are compared by the exact error message, which makes the wording part of the tested
 * behaviour.
 */
#include "quorvant/platform/url.hpp"

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "quorvant/errors.hpp"
#include "quorvant/platform/detail/url_views.hpp"

namespace {

using quorvant::ValueError;
using namespace quorvant::platform::url;

// The spaced bars keep neighbouring components apart, so text that slips from the path into the
// parameters changes the printed form even though the joined characters would be equal.
std::string show(const ParsedUrl& p) {
  return "(" + p.scheme + " | " + p.netloc + " | " + p.path + " | " + p.params + " | " + p.query + " | " +
         p.fragment + ")";
}

TEST(UrlParse, SplitsIntoSixComponents) {
  struct Case {
    std::string link;
    // Brace-initialised by position: scheme, netloc, path, params, query, fragment. Reordering the
    // fields of ParsedUrl would silently shift these rows.
    ParsedUrl want;
  };
  const Case cases[] = {
      {"https://Shop.Example.com:8443/a/b;v=1?x=1&y=2#frag",
       {"https", "Shop.Example.com:8443", "/a/b", "v=1", "x=1&y=2", "frag"}},
      {"HTTPS://example.com/path", {"https", "example.com", "/path", "", "", ""}},
      {"  \x01https://example.com/p", {"https", "example.com", "/p", "", "", ""}},
      {"ht\ttp://exa\nmple.com/p\r?q=1", {"http", "example.com", "/p", "", "q=1", ""}},
      {"example.com/path?x=1", {"", "", "example.com/path", "", "x=1", ""}},
      {"//cdn.example.com/img.png", {"", "cdn.example.com", "/img.png", "", "", ""}},
      {"mailto:someone@example.com", {"mailto", "", "someone@example.com", "", "", ""}},
      {"1http://x/y", {"", "", "1http://x/y", "", "", ""}},
      {"a+b.c-d://host/p", {"a+b.c-d", "host", "/p", "", "", ""}},
      {"path:with:colons", {"path", "", "with:colons", "", "", ""}},
      // Parameters: searched from the last "/", only for schemes that use them.
      {"foo;bar/baz;qux", {"", "", "foo;bar/baz", "qux", "", ""}},
      {"ftp://h/a;b/c;d;e", {"ftp", "h", "/a;b/c", "d;e", "", ""}},
      {"javascript:alert(1);x", {"javascript", "", "alert(1);x", "", "", ""}},
      {"http://h/a;b?c;d", {"http", "h", "/a", "b", "c;d", ""}},
      // The first "#" ends the query; "?" after it belongs to the fragment.
      {"http://h/p?q=1#a?b#c", {"http", "h", "/p", "", "q=1", "a?b#c"}},
      {"http://h#frag?notquery", {"http", "h", "", "", "", "frag?notquery"}},
      {"http://h?q", {"http", "h", "", "", "q", ""}},
      {"http://user:pw@host:80", {"http", "user:pw@host:80", "", "", "", ""}},
      {"https://[2001:db8::1]:8080/p", {"https", "[2001:db8::1]:8080", "/p", "", "", ""}},
      {"http://u@[::1]:8/", {"http", "u@[::1]:8", "/", "", "", ""}},
      {"http://[fe80::1%25eth0]:80/", {"http", "[fe80::1%25eth0]:80", "/", "", "", ""}},
      {"http://[::ffff:1.2.3.4]/", {"http", "[::ffff:1.2.3.4]", "/", "", "", ""}},
      {"http://[1:2:3:4:5:6:7::]/", {"http", "[1:2:3:4:5:6:7::]", "/", "", "", ""}},
      {"http://[::]/", {"http", "[::]", "/", "", "", ""}},
      {"http://[v1.fe]/", {"http", "[v1.fe]", "/", "", "", ""}},
      {"http://h/[x", {"http", "h", "/[x", "", "", ""}},
      {"https://例え.jp/パス?キー=値#断片", {"https", "例え.jp", "/パス", "", "キー=値", "断片"}},
      {"http://ｅｘａｍｐｌｅ.com/", {"http", "ｅｘａｍｐｌｅ.com", "/", "", "", ""}},
      {"", {}},
      {"?only=query", {"", "", "", "", "only=query", ""}},
      {"#only-fragment", {"", "", "", "", "", "only-fragment"}},
      {"http:/single/slash", {"http", "", "/single/slash", "", "", ""}},
      {"http:////x", {"http", "", "//x", "", "", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(urlparse(c.link)), show(c.want)) << c.link;
  }
}

// Brackets must pair up and enclose the whole host, with nothing after them but a port. The host
// is read after the "@", which is why "[::1]@host" complains about "host". U+2100 is refused
// because its NFKC form is "a/c", whose slash would move the end of the network location.
TEST(UrlParse, RejectsBadBracketsAndHosts) {
  struct Case {
    std::string link;
    std::string message;
  };
  const Case cases[] = {
      {"http://[::1", "Invalid IPv6 URL"},
      {"http://::1]/", "Invalid IPv6 URL"},
      {"http://x[::1]/", "Invalid IPv6 URL"},
      {"http://[::1]x/", "Invalid IPv6 URL"},
      {"http://[vz.x]/", "IPvFuture address is invalid"},
      {"http://[v1.]/", "IPvFuture address is invalid"},
      {"http://[192.168.0.1]/", "An IPv4 address cannot be in brackets"},
      {"http://[example.com]/", "'example.com' does not appear to be an IPv4 or IPv6 address"},
      {"http://[::1]@host/", "'host' does not appear to be an IPv4 or IPv6 address"},
      {"http://[1:2:3:4:5:6:7]/", "'1:2:3:4:5:6:7' does not appear to be an IPv4 or IPv6 address"},
      {"http://[1::2::3]/", "'1::2::3' does not appear to be an IPv4 or IPv6 address"},
      {"http://[:1::2]/", "':1::2' does not appear to be an IPv4 or IPv6 address"},
      {"http://[12345::]/", "'12345::' does not appear to be an IPv4 or IPv6 address"},
      {"http://[::01.2.3.4]/", "'::01.2.3.4' does not appear to be an IPv4 or IPv6 address"},
      {"http://[::1%]/", "'::1%' does not appear to be an IPv4 or IPv6 address"},
      {"http://[::1%a%b]/", "'::1%a%b' does not appear to be an IPv4 or IPv6 address"},
      {"http://[::g]/", "'::g' does not appear to be an IPv4 or IPv6 address"},
      {"http://ex\u2100ample.com/", "netloc 'ex\u2100ample.com' contains invalid characters under NFKC normalization"},
  };
  for (const auto& c : cases) {
    try {
      (void)urlparse(c.link);
      // Reached when parsing returned normally. It records a failure without leaving the loop, so
      // the remaining rows still run.
      ADD_FAILURE() << "no error for " << c.link;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.link;
    }
  }
}

// The join of the components, as the unwrapper joins a split link.
std::string join(const ParsedUrl& p) {
  // Fields are assigned by name, so this adapter does not depend on the order in which UrlViews
  // declares them.
  detail::UrlViews v;
  v.scheme = p.scheme;
  v.netloc = p.netloc;
  v.path = p.path;
  v.params = p.params;
  v.query = p.query;
  v.fragment = p.fragment;
  return detail::urlunparse(v);
}

// A delimiter is written together with its component or not at all: without a network location
// "https" and "path" join as "https:path", and an empty query leaves no "?" before the fragment.
TEST(UrlUnparse, WritesOnlyNonEmptyComponents) {
  struct Case {
    ParsedUrl parts;
    std::string want;
  };
  const Case cases[] = {
      {{"https", "h", "/p", "a", "q=1", "f"}, "https://h/p;a?q=1#f"},
      {{"https", "h", "p", "", "", ""}, "https://h/p"},  // "/" inserted before a bare path
      {{"https", "h", "", "", "", "f"}, "https://h#f"},
      {{"https", "", "path", "", "", ""}, "https:path"},
      {{"", "", "rel/p", "", "x=1", ""}, "rel/p?x=1"},
      {{"", "cdn.example", "/x", "", "", ""}, "//cdn.example/x"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join(c.parts), c.want) << show(c.parts);
  }
  // These links have no delimiter followed by an empty component, so splitting and joining must
  // give back the same text.
  for (const char* link : {"https://h/a;b?c=d#e", "mailto:x@y", "//h/p?q#f", "rel?x"}) {
    detail::UrlViews v;
    detail::split_url(link, v);
    EXPECT_EQ(detail::urlunparse(v), link);
  }
}

// The predicates answer whether a name is to be dropped, so keep returns false.
bool keep(std::string_view) { return false; }
bool drop_b(std::string_view name) { return name == "b"; }

// The callee takes two predicates; passing the same one twice means both agree on which names go.
// It appends to its output, so the string starts empty.
std::string reencoded(std::string_view query, bool (*drop)(std::string_view) = keep) {
  std::string out;
  detail::append_reencoded_query(query, drop, drop, out);
  return out;
}

// Values gather under the first appearance of their name, so "a=1&b=2&a=3" moves the 3 ahead of b.
// A field splits at its first "=", and a later one is encoded: "x=a=b" gives "x=a%3Db". An empty
// name is kept as long as it has a value.
TEST(UrlQuery, ReencodesNamesWithValuesInFirstAppearanceOrder) {
  struct Case {
    std::string query;
    std::string want;
  };
  const Case cases[] = {
      {"a=1&b=2&a=3", "a=1&a=3&b=2"},
      {"flag&x=&y=1", "y=1"},  // no "=", or an empty value: dropped
      {"a+b=c+d", "a+b=c+d"},
      {"k=%2B+%20", "k=%2B++"},  // "+" becomes a space before decoding
      {"x=%&y=%zz&z=%4", "x=%25&y=%25zz&z=%254"},
      {"x=%C3%A9&y=%C3&z=%ff%fe", "x=%C3%A9&y=%EF%BF%BD&z=%EF%BF%BD%EF%BF%BD"},
      {"x=é%A9", "x=%C3%A9%EF%BF%BD"},
      {"=v&&x=a=b&&", "=v&x=a%3Db"},
      {"", ""},
      // Form-encoding: ASCII letters, digits and "_.-~" stay, a space becomes "+".
      {"a b=a%2Bb&k/=é€&~_.-=*'()!", "a+b=a%2Bb&k%2F=%C3%A9%E2%82%AC&~_.-=%2A%27%28%29%21"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reencoded(c.query), c.want) << c.query;
  }
  // Names are grouped and dropped as they decode.
  EXPECT_EQ(reencoded("a=1&b=2&%62=3&c=4&%61=5", drop_b), "a=1&a=5&c=4");
}

// An escape without two hex digits stays as text. Bad bytes give one U+FFFD for each longest
// prefix that could still have begun a character: after E0 the byte 80 is not allowed, so E0, 80
// and AF give three. F4 90 would lie beyond U+10FFFF, so its four bytes give four.
TEST(UrlQuery, DecodingReplacesInvalidUtf8PerMaximalSubpart) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"%41%42", "AB"},       {"%c3%a9", "é"},
      {"a%zzb", "a%zzb"},     {"%", "%"},
      {"%4", "%4"},           {"%C3", "\uFFFD"},
      {"%E0%80%AF", "\uFFFD\uFFFD\uFFFD"},
      {"%ED%A0%80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate is not UTF-8
      {"%F4%90%80%80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"%F0%9F%98%80", "\U0001F600"},
      {"plain+text", "plain text"},
  };
  for (const auto& c : cases) {
    // In the caller's buffer, and in the storage when the buffer is too small.
    for (std::size_t size : {0, 64}) {
      std::array<char, 64> buffer;
      std::string storage;
      // The result may refer to the buffer or to the storage, so both must outlive the comparison.
      EXPECT_EQ(detail::decode_form_part(c.in, std::span(buffer.data(), size), storage), c.want) << c.in;
    }
  }
}

}  // namespace
