#include "quorvant/platform/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

namespace text = quorvant::platform::text;

// Expected repairs below were produced by the host (Python 3) itself.

TEST(TextUtf8, RepairReplacesEachMaximalSubpart) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"\x80", "\ufffd"},
      {"\xc0\x80", "\ufffd\ufffd"},                        // overlong lead bytes are alone
      {"\xe0\x80\x80", "\ufffd\ufffd\ufffd"},              // second byte out of range for E0
      {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},              // surrogate
      {"\xf0\x9f\x98", "\ufffd"},                          // truncated: one replacement
      {"\xf0\x9f\x98\x80", "\U0001F600"},
      {"\xf4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},    // beyond U+10FFFF
      {"a\xe2\x82" "b", "a\ufffd" "b"},
      {"\xff\xfe", "\ufffd\ufffd"},
      {"\xe1\x80\xc2\xa9", "\ufffd\u00a9"},
      {"\xf8\x88\x80\x80\x80", "\ufffd\ufffd\ufffd\ufffd\ufffd"},
      {"\xef\xbf\xbd", "\ufffd"},
      {"\xe0\xa0\x80\xed\x9f\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", "\u0800\ud7ff\U00010000\U0010ffff"},
      {"\xe0\x9f\xbf", "\ufffd\ufffd\ufffd"},      // below U+0800
      {"\xf0\x8f\xbf\xbf", "\ufffd\ufffd\ufffd\ufffd"},  // below U+10000
      {"\xe2\x82\xe2\x82\xac\xf0\x9f", "\ufffd\u20ac\ufffd"},  // cut off, then whole, then cut off at the end
      {"\xc2", "\ufffd"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  // Long texts take the vectorised check: the same case at the start, the
  // middle and the very end of a page-sized text.
  const std::string ascii(70, 'x');
  for (const auto& c : cases) {
    EXPECT_EQ(text::repair_utf8(c.in), c.want) << testing::PrintToString(c.in);
    const bool valid = c.in == c.want;
    EXPECT_EQ(text::is_valid_utf8(c.in), valid) << testing::PrintToString(c.in);
    const auto* bytes = reinterpret_cast<const unsigned char*>(c.in.data());
    EXPECT_EQ(text::utf8_run_end(bytes, c.in.size(), 0, c.in.size()) != std::string_view::npos, valid)
        << testing::PrintToString(c.in);
    for (const std::string& long_text : {c.in + ascii, ascii + c.in + ascii, ascii + c.in}) {
      EXPECT_EQ(text::is_valid_utf8(long_text), valid) << testing::PrintToString(long_text);
    }
  }
}

TEST(TextUtf8, RunEndFinishesTheSequenceThatStartsBeforeTheStop) {
  // The page scan checks block by block: a sequence that starts in one block
  // is checked whole, and the next block goes on from its end.
  const std::string s = "ab\xe2\x82\xac" "cd\xf0\x9f\x98\x80";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  EXPECT_EQ(text::utf8_run_end(p, s.size(), 0, 3), 5u);
  EXPECT_EQ(text::utf8_run_end(p, s.size(), 5, 8), 11u);
  EXPECT_EQ(text::utf8_run_end(p, s.size() - 1, 5, 8), std::string_view::npos);  // cut off by the end
  EXPECT_EQ(text::utf8_run_end(p, s.size(), 3, 4), std::string_view::npos);      // starts on a continuation
}

TEST(TextUtf8, EnsureKeepsValidTextInPlace) {
  std::string storage;
  std::string_view ok = "caf\u00e9 long enough to pass the eight-byte fast path";
  EXPECT_EQ(text::ensure_utf8(ok, storage).data(), ok.data());
  EXPECT_TRUE(storage.empty());
  std::string bad = "price \xa3" "5";
  auto fixed = text::ensure_utf8(bad, storage);
  EXPECT_EQ(fixed, "price \ufffd" "5");
  EXPECT_EQ(fixed.data(), storage.data());
}

TEST(TextUtf8, DecodeReadsBackWhatAppendWrites) {
  // The ends of each sequence length and of the ranges the lead table narrows.
  for (char32_t c : {0x00, 0x7F, 0x80, 0x7FF, 0x800, 0xFFF, 0x1000, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF, 0x10000,
                     0x3FFFF, 0x40000, 0xFFFFF, 0x100000, 0x10FFFF}) {
    std::string s = "a";
    text::append_utf8(s, c);
    s += 'z';
    ASSERT_TRUE(text::is_valid_utf8(s)) << std::hex << static_cast<unsigned>(c);
    std::size_t i = 1;
    EXPECT_EQ(text::decode_utf8(s, i), c) << std::hex << static_cast<unsigned>(c);
    EXPECT_EQ(i, s.size() - 1) << std::hex << static_cast<unsigned>(c);
    EXPECT_EQ(text::utf8_sequence_at(reinterpret_cast<const unsigned char*>(s.data()), s.size(), 1), s.size() - 2);
    std::size_t end = s.size() - 1;
    EXPECT_EQ(text::decode_utf8_back(s, end), c) << std::hex << static_cast<unsigned>(c);
    EXPECT_EQ(end, 1u);
  }
}

}  // namespace
