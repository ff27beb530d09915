/*
 * Exercises a JSON layer along three paths: text parsed into a Boost.JSON tree, the same text
 * handed out as events, and text written back by a streaming writer. Many parse cases are checked
 * by dumping the tree compactly and comparing strings, so a reading fault and a writing fault can
 * show up in the same test. One shared list of refused texts is run through both readers, which
 * have to agree on what is invalid. The event tests turn events back into text through the writer,
 * so a wrong or misplaced event changes the string.
 */
#include "quorvant/platform/json.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace pj = quorvant::platform::json;
namespace bj = boost::json;

// On a refused text this records a non-fatal failure and returns a null value, so the calling test
// runs on. Callers therefore check the kind before an unchecked accessor such as get_double.
bj::value must_parse(std::string_view text) {
  auto v = pj::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : bj::value();
}

// nested(2, '{', '}') gives {"k":{"k":1}} and nested(2, '[', ']') gives [[]].
std::string nested(std::size_t depth, char open, char close, std::string_view inner = "") {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) {
    s.push_back(open);
    if (open == '{') s += "\"k\":";
  }
  // The innermost object has just been given a key, so it needs a value to be valid JSON; an
  // innermost array may stay empty.
  s += inner.empty() && open == '{' ? "1" : std::string(inner);
  s.append(depth, close);
  return s;
}

TEST(JsonQuote, EscapesLikeTheHostWithoutAsciiEscaping) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f caf\u00e9 \u2028 \U0001F600 </script>", "\"\x7f caf\u00e9 \u2028 \U0001F600 </script>\""},
  };
  for (const auto& c : cases) EXPECT_EQ(pj::quote(c.in), c.out) << c.in;
}

TEST(JsonStringStop, FindsTheFirstQuoteBackslashOrControlFromAnyStart) {
  // Byte-by-byte reference for the result: the index of the first stop at or after the start, or
  // the size when there is none.
  const auto naive = [](std::string_view s, std::size_t from) {
    for (std::size_t i = from; i < s.size(); ++i) {
      // The cast matters where char is signed: 0xC3 would be negative there and would pass for a
      // control character.
      if (s[i] == '"' || s[i] == '\\' || static_cast<unsigned char>(s[i]) < 0x20) return i;
    }
    return s.size();
  };
  // Every length around the 16-byte steps, every start, a stop at every place
  // (or none); bytes above 0x7F are plain text.
  for (std::size_t size = 0; size <= 40; ++size) {
    // 'a' is no stop at all, so those rounds must run to the end of the string.
    for (const char stop : {'"', '\\', '\x1f', '\0', 'a'}) {
      for (std::size_t at = 0; at <= size; ++at) {
        std::string s(size, '\xC3');
        if (at < size) s[at] = stop;
        // Starts beyond the stop must not find it: with size 20 and a stop at 17, start 3 gives 17
        // but start 18 gives 20. A start equal to the size is allowed and returns the size.
        for (std::size_t from = 0; from <= size; ++from) {
          ASSERT_EQ(pj::string_stop(s, from), naive(s, from)) << size << " " << at << " " << from << " " << int(stop);
        }
      }
    }
  }
}

TEST(JsonParse, ObjectsKeepDocumentOrderAndRepeatedKeysReplaceInPlace) {
  bj::value v = must_parse(R"({"b":1,"a":2,"b":3,"c":{"z":0,"y":1}})");
  const bj::object& o = v.as_object();
  ASSERT_EQ(o.size(), 3u);
  auto it = o.begin();
  EXPECT_EQ(it->key(), "b");
  EXPECT_EQ(it->value(), bj::value(3));
  // These checks move the iterator along, so they depend on their order.
  EXPECT_EQ((++it)->key(), "a");
  EXPECT_EQ((++it)->key(), "c");
  EXPECT_EQ(pj::dump_compact(v), R"({"b":3,"a":2,"c":{"z":0,"y":1}})");
}

TEST(JsonParse, NumbersAreReadLikeTheHost) {
  // Boost.JSON's own conversion is one ulp off on these; the host's is exact.
  for (auto [text, want] : {std::pair{"90.36688961543625", 90.36688961543625},
                            std::pair{"225.28855694786014", 225.28855694786014},
                            std::pair{"96.342428976147048", 96.342428976147048},
                            std::pair{"2.5e3", 2500.0}, std::pair{"1E5", 1e5},
                            std::pair{"4.9e-324", 4.9e-324}}) {
    bj::value v = must_parse(text);
    ASSERT_TRUE(v.is_double()) << text;
    // Compared exactly, since a tolerance would hide an error of one unit in the last place.
    EXPECT_EQ(v.get_double(), want) << text;
  }
  const double inf = std::numeric_limits<double>::infinity();
  struct Extreme {
    const char* text;
    // Overflow reads as infinity and underflow as zero, with the sign kept. 2e-324 is less than
    // half the smallest subnormal (about 4.9e-324), so it rounds to zero.
    double want;
  } extremes[] = {{"1e400", inf}, {"-1e400", -inf}, {"123456789e2147483647", inf},
                  {"1e-400", 0.0}, {"-0.000001e-999", -0.0}, {"2e-324", 0.0}};
  for (const auto& c : extremes) {
    bj::value v = must_parse(c.text);
    ASSERT_TRUE(v.is_double()) << c.text;
    EXPECT_EQ(v.get_double(), c.want) << c.text;
    // -0.0 == 0.0 holds, so the equality check alone would accept a zero with the wrong sign.
    EXPECT_EQ(std::signbit(v.get_double()), std::signbit(c.want)) << c.text;
  }

  EXPECT_EQ(must_parse("-9223372036854775808"), bj::value(std::numeric_limits<std::int64_t>::min()));
  bj::value big = must_parse("18446744073709551615");
  ASSERT_TRUE(big.is_uint64());
  EXPECT_EQ(big.get_uint64(), std::numeric_limits<std::uint64_t>::max());
  // Without a fraction or exponent -0 is an integer and loses its sign; -0.0 is a double and keeps
  // it.
  EXPECT_TRUE(must_parse("-0").is_int64());
  EXPECT_TRUE(std::signbit(must_parse("-0.0").as_double()));
}

// Texts that the host's reader refuses.
std::vector<std::string> refused_texts() {
  // One digit more than the limit, in brackets. The negative entry below strips both brackets with
  // substr and puts a minus sign in front of the bare digits.
  const std::string too_long = "[" + std::string(pj::MAX_INTEGER_DIGITS + 1, '7') + "]";
  // The no-break space and the "1" after it are separate literals because a hex escape takes in
  // every hex digit that follows it. The nested entries go one level past the depth limit.
  return {
      "", "   ", "[1,]", "{\"a\":1,}", "[1] x", "{'a':1}", "// c\n1", "01", "1.", ".5",
      "\xEF\xBB\xBF{}",             // a byte-order mark
      "\f1", "\xC2\xA0" "1",          // not JSON whitespace
      too_long, "-" + too_long.substr(1, too_long.size() - 2),  // beyond the host's integer digits
      // what the second reader refuses as the first one does
      "[NaN,]", "nan", "-NaN", "+Infinity", "infinity", "[Infinity", "{\"a\":NaN,\"b\":01}",
      "[\"\\ud800\", 1,]", "\"\\ud800\\u12\"", "\"\\ud800\\x\"", "\"\\ud800\x01\"", "[NaN] x",
      "\"\\ud800\xFF\"",           // invalid UTF-8
      nested(pj::MAX_DEPTH + 1, '[', ']'), nested(pj::MAX_DEPTH + 1, '{', '}'),
  };
}

TEST(JsonParse, RejectsWhatTheHostRejects) {
  // The message is cut to 40 characters because the entries built from the limits are long.
  for (const auto& text : refused_texts()) EXPECT_FALSE(pj::parse(text).has_value()) << text.substr(0, 40);
  EXPECT_TRUE(pj::parse(" \t\r\n[1, 2.5, true, null, \"\\ud83d\\ude00\"] \n").has_value());
}

// NaN and Infinity literals, integers beyond 64 bits and lone surrogate
// escapes are read as the host reads them; the document around them comes
// out exactly as the first reader would give it.
TEST(JsonParse, ReadsWhatTheHostReadsBeyondBoostJson) {
  struct Case {
    std::string json;
    std::string compact;  // dump_compact of the value read
  };
  // Exactly the permitted number of digits, the counterpart of the refused text with one more.
  const std::string digits4300(pj::MAX_INTEGER_DIGITS, '9');
  const Case cases[] = {
      {"NaN", "NaN"},
      {"[Infinity, -Infinity, 1.5]", "[Infinity,-Infinity,1.5]"},
      {"18446744073709551616", "18446744073709551616"},
      {"-9223372036854775809", "-9223372036854775809"},
      {R"({"gtin":123456789012345678901234567890,"p":{"x":NaN},"b":2,"b":NaN})",
       R"({"gtin":123456789012345678901234567890,"p":{"x":NaN},"b":NaN})"},
      {"\"\\ud800\"", "\"\uFFFD\""},
      {"\"a\\udc00b\\ud83d\\ude00c\\ud83d\\u0041\"", "\"a\uFFFDb\U0001F600c\uFFFDA\""},
      {"\"\\udbff\\udbff\\udfff\"", "\"\uFFFD\U0010FFFF\""},
      {R"({"k\ud800":[NaN],"e":"\u00e9\n"})", "{\"k\uFFFD\":[NaN],\"e\":\"\u00e9\\n\"}"},
      {"[" + digits4300 + "]", "[" + digits4300 + "]"},
      {"[-" + digits4300 + ", NaN]", "[-" + digits4300 + ",NaN]"},
      {"[1e400, 2.5e3, -0.0, 0, 18446744073709551615, NaN]", "[Infinity,2500.0,-0.0,0,18446744073709551615,NaN]"},
      {"1e2147483648", "Infinity"},  // an exponent beyond 32 bits, which Boost.JSON refuses
  };
  for (const auto& c : cases) {
    auto v = pj::parse(c.json);
    ASSERT_TRUE(v.has_value()) << c.json.substr(0, 60);
    EXPECT_EQ(pj::dump_compact(*v), c.compact) << c.json.substr(0, 60);
  }

  // Integers beyond 64 bits: exact text, set, and the host's float().
  bj::value big = must_parse("[123456789012345678901234567890, -18446744073709551616]");
  // A reference into the array, so big has to outlive it.
  const bj::value& b0 = big.as_array()[0];
  EXPECT_EQ(pj::big_integer(b0), "123456789012345678901234567890");
  EXPECT_EQ(pj::text_form(b0), "123456789012345678901234567890");
  EXPECT_TRUE(pj::is_set(&b0));
  EXPECT_EQ(pj::as_float(b0), 1.2345678901234568e29);
  // This is -2^64, which a double holds exactly; the value above is rounded to the nearest double.
  EXPECT_EQ(pj::as_float(big.as_array()[1]), -18446744073709551616.0);
  const bj::value copied = b0;  // a copy keeps its digits
  EXPECT_EQ(pj::text_form(copied), "123456789012345678901234567890");
  EXPECT_EQ(pj::as_float(must_parse("1" + std::string(308, '0'))), 1e308);
  // 1e309 is above the largest finite double (about 1.8e308). The result is empty, not infinity,
  // unlike a literal such as 1e400.
  EXPECT_EQ(pj::as_float(must_parse("1" + std::string(309, '0'))), std::nullopt) << "too large for a float";
  EXPECT_EQ(pj::big_integer(must_parse("NaN")), std::nullopt);
  EXPECT_EQ(pj::big_integer(bj::value(std::numeric_limits<double>::quiet_NaN())), std::nullopt);
  // text_form spells these values differently from dump_compact, which writes NaN and -Infinity.
  EXPECT_EQ(pj::text_form(must_parse("NaN")), "nan");
  EXPECT_EQ(pj::text_form(must_parse("-Infinity")), "-inf");
}

// Writes the events it is handed as compact JSON, numbers as written; stops
// at the `stop_at`th event when given.
class EventText final : public pj::EventHandler {
 public:
  // The default 0 means no stop, because the counter is raised before it is compared and so starts
  // at 1.
  explicit EventText(std::size_t stop_at = 0) : stop_at_(stop_at) {}
  std::string text;

  // value() runs first: it places the array separator and counts the event. If it returns false,
  // the short circuit leaves the bracket unwritten and the stack untouched. The comma expression
  // only serves to yield true.
  bool begin_object() override { return value() && (w_.open('{'), inside_.push_back(false), true); }
  bool end_object() override { return close('}'); }
  bool begin_array() override { return value() && (w_.open('['), inside_.push_back(true), true); }
  bool end_array() override { return close(']'); }
  // A key is counted but takes no element() call, since that call is for array items only.
  bool key(std::string_view k) override { return counted() && (w_.key(k), true); }
  bool string(std::string_view s) override { return value() && (w_.string(s), true); }
  bool number(std::string_view t) override { return value() && (w_.raw(t), true); }
  bool boolean(bool b) override { return value() && (w_.boolean(b), true); }
  bool null() override { return value() && (w_.null(), true); }

 private:
  bool counted() { return ++events_ != stop_at_; }
  bool value() {
    // Must come before the item is written. Values in objects follow a key and top-level values
    // have no separator, so both skip it.
    if (!inside_.empty() && inside_.back()) w_.element();
    return counted();
  }
  // The bracket is written and the container popped before counting, so a stop on a closing event
  // still leaves that bracket in the text. Needs an open container, as pop_back on an empty vector
  // is undefined.
  bool close(char bracket) {
    w_.close(bracket);
    inside_.pop_back();
    return counted();
  }
  std::size_t stop_at_;
  std::size_t events_ = 0;
  std::vector<bool> inside_;  // per open container: an array
  // Bound to text, which is declared earlier and so is built before the writer and destroyed after
  // it. That order matters because the writer may still append to the string when it is destroyed.
  pj::Writer w_{text, pj::Writer::Layout::compact};
};

// Events follow the text itself: a repeated key is reported both times, where the tree keeps only
// the last value, and 1e400 stays as written instead of becoming infinity.
TEST(JsonReadEvents, HandsOutWhatParseReadsAndRefusesWhatItRefuses) {
  const std::string digits4300(pj::MAX_INTEGER_DIGITS, '9');
  struct Case {
    std::string json;
    std::string events;  // written back, numbers as written
  } cases[] = {
      {R"( {"b":1,"a":[true,false,null,[]],"b":{"c":"x\u00e9\"\n","d":{}}} )",
       "{\"b\":1,\"a\":[true,false,null,[]],\"b\":{\"c\":\"x\u00e9\\\"\\n\",\"d\":{}}}"},
      {"[NaN, -Infinity, Infinity, \"\\ud800\", 1e400, -0.0, 18446744073709551616]",
       "[NaN,-Infinity,Infinity,\"\uFFFD\",1e400,-0.0,18446744073709551616]"},
      {"[-" + digits4300 + "]", "[-" + digits4300 + "]"},
      {"\"\"", "\"\""},
      {nested(pj::MAX_DEPTH, '[', ']'), nested(pj::MAX_DEPTH, '[', ']')},
  };
  for (const auto& c : cases) {
    EventText events;
    EXPECT_TRUE(pj::read_events(c.json, events)) << c.json.substr(0, 40);
    EXPECT_EQ(events.text, c.events) << c.json.substr(0, 40);
    EXPECT_TRUE(pj::parse(c.json).has_value()) << c.json.substr(0, 40);
  }
  for (const auto& text : refused_texts()) {
    EventText events;
    EXPECT_FALSE(pj::read_events(text, events)) << text.substr(0, 40);
  }
  // A handler that stops, at any of the six events, ends the reading there.
  for (std::size_t stop_at = 1; stop_at <= 7; ++stop_at) {
    EventText events(stop_at);
    // The events are object start, key, array start, number, array end and object end. Stopping at
    // 1 to 6 makes read_events return false, even on the last one; 7 is never reached, so the
    // reading succeeds.
    EXPECT_EQ(pj::read_events(R"({"a":[1]})", events), stop_at == 7) << stop_at;
  }
}

// The first argument is an integer's digits and the second the number of decimal places: "1999"
// with 2 is 1999 / 100 = 19.99.
TEST(JsonScaledInteger, DividesAsTheHostsTrueDivision) {
  EXPECT_EQ(pj::scaled_integer("1999", 2), 19.99);
  EXPECT_EQ(pj::scaled_integer("5", 2), 0.05);
  EXPECT_EQ(pj::scaled_integer("-7", 3), -0.007);
  EXPECT_EQ(pj::scaled_integer("123456789012345678901234567890", 2), 1.2345678901234568e27);
  // The integer 1e310 does not fit a double but the quotient 1e308 does, so converting the digits
  // before dividing would fail here. One more zero makes the quotient 1e309, and the result is
  // empty.
  EXPECT_EQ(pj::scaled_integer("1" + std::string(310, '0'), 2), 1e308);
  EXPECT_EQ(pj::scaled_integer("1" + std::string(311, '0'), 2), std::nullopt);
}

TEST(JsonParse, DepthLimitIsTheHostsWithoutExhaustingTheStack) {
  for (char open : {'[', '{'}) {
    const char close = open == '[' ? ']' : '}';
    EXPECT_TRUE(pj::parse(nested(pj::MAX_DEPTH, open, close)).has_value()) << open;
    EXPECT_FALSE(pj::parse(nested(pj::MAX_DEPTH + 1, open, close)).has_value()) << open;
    // Far past the limit, so a reader that recursed through every level before checking the depth
    // could run out of stack.
    EXPECT_FALSE(pj::parse(nested(100'000, open, close)).has_value()) << open;
  }
  // Unterminated deep nesting is rejected just the same.
  EXPECT_FALSE(pj::parse(std::string(1'000'000, '[')).has_value());
  bj::value deep = must_parse(nested(pj::MAX_DEPTH, '[', ']'));
  // Each level contributes one opening and one closing bracket and nothing else.
  EXPECT_EQ(pj::dump_compact(deep).size(), 2 * pj::MAX_DEPTH);
}

TEST(JsonIsSet, FalsyValuesAreNotSet) {
  EXPECT_FALSE(pj::is_set(nullptr));
  for (const char* text : {"null", "false", "0", "-0", "0.0", "-0.0", "\"\"", "[]", "{}"}) {
    bj::value v = must_parse(text);
    EXPECT_FALSE(pj::is_set(&v)) << text;
  }
  // Strings and containers count as set when they are not empty, whatever they hold: "0", [0] and
  // {"a":null} are all set.
  for (const char* text : {"true", "1", "-1", "0.5", "18446744073709551615", "\" \"", "\"0\"", "[0]",
                           "{\"a\":null}"}) {
    bj::value v = must_parse(text);
    EXPECT_TRUE(pj::is_set(&v)) << text;
  }
}

TEST(JsonGet, LooksUpKeysOfObjectsOnly) {
  bj::value v = must_parse(R"({"a":null,"b":[1]})");
  // A key that holds null gives a pointer to a null value, while a missing key gives a null
  // pointer; callers can tell the two apart.
  ASSERT_NE(pj::get(v, "a"), nullptr);
  EXPECT_TRUE(pj::get(v, "a")->is_null());
  EXPECT_EQ(pj::get(v, "missing"), nullptr);
  EXPECT_EQ(pj::get(*pj::get(v, "b"), "a"), nullptr);
}

// A top-level string comes back without quotes and with its HTML reference untouched. True, False
// and None are used only at the top level; inside an array or object the same values are written
// as compact JSON. Doubles take an exponent at 1e16 and at 0.00001, but not at 0.0001.
TEST(JsonTextForm, WritesValuesAsTheHostsStrDoes) {
  struct Case {
    std::string_view json;
    std::string_view text;
  } cases[] = {
      {R"("  as is &amp; ")", "  as is &amp; "},
      {"4006381333931", "4006381333931"},
      {"-42", "-42"},
      {"18446744073709551615", "18446744073709551615"},
      {"20.0", "20.0"},
      {"19.99", "19.99"},
      {"1e16", "1e+16"},
      {"0.00001", "1e-05"},
      {"0.0001", "0.0001"},
      {"1e400", "inf"},
      {"true", "True"},
      {"false", "False"},
      {"null", "None"},
      {R"([ {"url" : "u", "w": 2.50}, "caf\u00e9", null, true ])", R"([{"url":"u","w":2.5},"café",null,true])"},
      {R"({"z":[],"a":{},"q":"say \"x\"\n"})", R"({"z":[],"a":{},"q":"say \"x\"\n"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(pj::text_form(must_parse(c.json)), c.text) << c.json;
}

}  // namespace

// The writer's layouts, each against json.dumps of the same value (expected
// texts produced by the host): {"a": [1, {"b": null, "c": []}, {}], "d": "xé\n"}.
TEST(JsonWriter, WritesEachLayoutAsTheHostsDumps) {
  using quorvant::platform::json::Writer;
  // The writer is taken by value, so it is gone before the caller compares the string. The caller
  // of a Writer announces each array item with element() and each object value with key(); commas
  // and line breaks come from the writer.
  const auto write = [](Writer w) {
    w.open('{');
    w.key("a");
    w.open('[');
    w.element();
    w.integer(1);
    w.element();
    w.open('{');
    w.key("b");
    w.null();
    w.key("c");
    w.open('[');
    w.close(']');
    w.close('}');
    w.element();
    w.open('{');
    w.close('}');
    w.close(']');
    w.key("d");
    w.string("x\u00e9\n");
    w.close('}');
  };
  struct Case {
    // Empty means everything on one line with a space after commas and colons; 0 still breaks
    // lines but adds no spaces. Empty containers stay [] and {} in every layout.
    std::optional<int> indent;
    bool compact;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, false, "{\"a\": [1, {\"b\": null, \"c\": []}, {}], \"d\": \"x\u00e9\\n\"}"},
      {2, false, "{\n  \"a\": [\n    1,\n    {\n      \"b\": null,\n      \"c\": []\n    },\n    {}\n  ],\n  \"d\": \"x\u00e9\\n\"\n}"},
      {0, false, "{\n\"a\": [\n1,\n{\n\"b\": null,\n\"c\": []\n},\n{}\n],\n\"d\": \"x\u00e9\\n\"\n}"},
      {std::nullopt, true, "{\"a\":[1,{\"b\":null,\"c\":[]},{}],\"d\":\"x\u00e9\\n\"}"},
  };
  for (const auto& c : cases) {
    // Text already in the string must survive, as the writer appends to it.
    std::string out = "prefix ";
    write(c.compact ? Writer(out, Writer::Layout::compact) : Writer::dumps(out, c.indent));
    EXPECT_EQ(out, "prefix " + c.want) << c.indent.value_or(-1) << c.compact;
  }
}

// Text beyond the writer's own buffer, a string longer than it, and
// indentation of hundreds of spaces come out as the short forms do; what an
// unfinished document holds reaches the string when the writer goes.
TEST(JsonWriter, LongTextsAndDeepNestingComeOutWhole) {
  using quorvant::platform::json::Writer;
  const auto spaces = [](int n) { return std::string(static_cast<std::size_t>(n), ' '); };
  const std::string big(10000, 'a');
  std::string out = "x";
  std::string want = "x[";
  {
    // The writer lives in its own block so that all it holds has reached out before the
    // comparison.
    Writer w(out, Writer::Layout::indented, 2);
    w.open('[');
    for (int i = 0; i < 3000; ++i) {
      w.element();
      // Runs from -1500 to 1499, covering negative numbers, zero and positive ones.
      w.integer(i - 1500);
      want += (i > 0 ? ",\n  " : "\n  ") + std::to_string(i - 1500);
    }
    w.element();
    // The quote and line feed at the very end check that escaping still works after a long plain
    // run.
    w.string(big + "\"\n");
    want += ",\n  \"" + big + "\\\"\\n\"";
    w.element();
    want += ",\n  ";
    for (int d = 1; d <= 200; ++d) {
      w.open('{');
      w.plain_key("k");
      // Object d lies inside the outer array, so its key is d + 1 levels deep: 4 spaces for d = 1
      // and 402 for d = 200.
      want += "{\n" + spaces(2 * (d + 1)) + "\"k\": ";
    }
    w.null();
    want += "null";
    for (int d = 200; d >= 1; --d) {
      w.close('}');
      // A closing brace lines up with the line its object began on, one level less than its key:
      // 400 spaces for d = 200, down to 2 for d = 1.
      want += "\n" + spaces(2 * d) + "}";
    }
    w.close(']');
    want += "\n]";
  }
  EXPECT_EQ(out, want);

  std::string unfinished;
  {
    Writer w(unfinished, Writer::Layout::compact);
    w.open('[');
    w.element();
    // The array is deliberately left open; no closing bracket is added when the writer is
    // destroyed.
    w.integer(1);
  }
  EXPECT_EQ(unfinished, "[1");
}
