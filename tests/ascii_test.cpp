/*
 * Compares small character helpers with reference sets and arithmetic spelled out in the tests,
 * over the 256 byte values where a helper takes a single char. String helpers get a few chosen
 * inputs at their boundaries instead. The tests are plain loops and calls with no shared state.
 */
#include "quorvant/platform/ascii.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "quorvant/platform/text.hpp"

namespace {

namespace ascii = quorvant::platform::ascii;

// Each whitespace class over every byte, against the set its format defines.
TEST(Ascii, EachWhitespaceClassIsItsFormatsSet) {
  struct Case {
    const char* name;
    bool (*is_space)(char) noexcept;
    std::string_view set;
  };
  const Case cases[] = {
      {"python", ascii::is_python_space, "\t\n\v\f\r\x1c\x1d\x1e\x1f "},
      {"html", ascii::is_html_space, "\t\n\f\r "},
      {"json", ascii::is_json_space, "\t\n\r "},
      {"c", ascii::is_c_space, "\t\n\v\f\r "},
      {"http", ascii::is_http_space, "\t "},
  };
  for (const auto& c : cases) {
    for (int b = 0; b < 256; ++b) {
      const char ch = static_cast<char>(b);
      EXPECT_EQ(c.is_space(ch), c.set.find(ch) != std::string_view::npos) << c.name << " " << b;
    }
  }
  // The code-point version is compared only below 0x80, where a byte and a code point are the same
  // number.
  for (char32_t b = 0; b < 0x80; ++b)
    EXPECT_EQ(ascii::is_python_space(static_cast<char>(b)), quorvant::platform::text::is_space(b)) << static_cast<unsigned>(b);
  EXPECT_EQ(ascii::strip_python_space("\x1c a b\x0b"), "a b");
  // Vertical tab is not HTML white space, so stripping stops at once and the spaces inside survive
  // too.
  EXPECT_EQ(ascii::strip_html_space("\x0b a \x0b"), "\x0b a \x0b");
  EXPECT_EQ(ascii::strip_http_space(" \t"), "");
}

TEST(Ascii, CaseAndHexDigits) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool upper = b >= 'A' && b <= 'Z', lower = b >= 'a' && b <= 'z';
    EXPECT_EQ(ascii::to_lower(c), upper ? static_cast<char>(b + 32) : c) << b;
    EXPECT_EQ(ascii::to_upper(c), lower ? static_cast<char>(b - 32) : c) << b;
    const std::string hex = "0123456789abcdef";
    const auto at = hex.find(ascii::to_lower(c));
    // The index in the digit string is the value: 'F' folds to 'f', found at 15.
    EXPECT_EQ(ascii::hex_value(c), at == std::string::npos || b == 0 ? -1 : static_cast<int>(at)) << b;
  }
  EXPECT_TRUE(ascii::equals_ignoring_case("Charset", "cHARSET"));
  EXPECT_FALSE(ascii::equals_ignoring_case("charset", "charse"));
  EXPECT_TRUE(ascii::lower_equals_at("a CHARSET=", 2, "charset"));
  EXPECT_FALSE(ascii::lower_equals_at("a CHARSE", 2, "charset"));
  // A start past the end has to give false, not a read outside the text.
  EXPECT_FALSE(ascii::lower_equals_at("ab", 3, "a"));
  EXPECT_TRUE(ascii::is_ascii("plain\x7f"));
  EXPECT_FALSE(ascii::is_ascii("caf\xc3\xa9"));
}

}  // namespace
