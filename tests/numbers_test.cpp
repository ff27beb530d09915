/*
 * Checks how doubles become text, how they are rounded to two places, and how decimal text becomes
 * a double. Each test walks a table of inputs and expected results; the first two then check
 * infinities, NaN and other special values one by one. Expectations are exact: texts are compared
 * in full and numbers without a tolerance, so a difference in the last digit fails.
 */
#include "quorvant/platform/numbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

namespace numbers = quorvant::platform::numbers;

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Expected texts were produced by the host (Python 3): repr(x), round(x, 2), "%.2f" % x.

TEST(NumbersRepr, ShortestTextInTheHostsForm) {
  struct Case {
    double x;
    const char* want;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {20.0, "20.0"},
      {19.99, "19.99"},
      {0.1, "0.1"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {123456789012345.67, "123456789012345.67"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {1e22, "1e+22"},
      {0.3, "0.3"},
      {2.0 / 3.0, "0.6666666666666666"},
      {1.0 / 3.0 * 1e-5, "3.3333333333333333e-06"},
      {12345678901234567890.0, "1.2345678901234567e+19"},
      {0.000123, "0.000123"},
  };
  // Finite values read the same from both functions, which part only on infinity and NaN below.
  // Comparing text also keeps -0.0 apart from 0.0, which are equal as doubles.
  for (const auto& c : cases) {
    EXPECT_EQ(numbers::float_repr(c.x), c.want) << c.want;
    EXPECT_EQ(numbers::float_json(c.x), c.want) << c.want;
  }
  EXPECT_EQ(numbers::float_repr(INF), "inf");
  EXPECT_EQ(numbers::float_repr(-INF), "-inf");
  EXPECT_EQ(numbers::float_repr(NaN), "nan");
  // The sign of a NaN is dropped, while that of an infinity is kept.
  EXPECT_EQ(numbers::float_repr(-NaN), "nan");
  EXPECT_EQ(numbers::float_json(INF), "Infinity");
  EXPECT_EQ(numbers::float_json(-INF), "-Infinity");
  EXPECT_EQ(numbers::float_json(NaN), "NaN");
}

TEST(NumbersRound, TwoPlacesOnTheExactValueTiesToEven) {
  // Ties are judged on the stored binary value, not on the decimal in the source. 0.125 and 0.375
  // are exact in binary, so they are true ties and go to 0.12 and 0.38; 0.005 is stored slightly
  // above its decimal value and goes up to 0.01.
  struct Case {
    double x;
    double rounded;
    const char* fixed;
  } cases[] = {
      {0.125, 0.12, "0.12"},  // an exact tie goes to even
      {0.375, 0.38, "0.38"},
      {-0.125, -0.12, "-0.12"},
      {2.675, 2.67, "2.67"},  // stored just below 2.675
      {-2.675, -2.67, "-2.67"},
      {0.005, 0.01, "0.01"},
      {0.015, 0.01, "0.01"},
      {0.025, 0.03, "0.03"},
      {1.005, 1.0, "1.00"},
      {0.285, 0.28, "0.28"},
      {1.115, 1.11, "1.11"},
      {19.999, 20.0, "20.00"},
      {123.456, 123.46, "123.46"},
      {5e-324, 0.0, "0.00"},
      {1e16 + 0.5, 1e16, "10000000000000000.00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(numbers::round2(c.x), c.rounded) << c.fixed;
    EXPECT_EQ(numbers::fixed2(c.x), c.fixed) << c.fixed;
  }
  EXPECT_EQ(numbers::round2(1e300), 1e300);
  // 1e300 has 301 digits before the point; the point and two decimals add 3.
  EXPECT_EQ(numbers::fixed2(1e300).size(), 301u + 3u);
  // -0.0 compares equal to 0.0, so signbit is needed to show that the sign survives rounding to
  // zero.
  EXPECT_TRUE(std::signbit(numbers::round2(-0.001)));
  EXPECT_EQ(numbers::fixed2(-0.001), "-0.00");
  EXPECT_EQ(numbers::round2(INF), INF);
  EXPECT_TRUE(std::isnan(numbers::round2(NaN)));
  EXPECT_EQ(numbers::fixed2(-INF), "-inf");
  EXPECT_EQ(numbers::fixed2(NaN), "nan");
}

TEST(NumbersReadDecimal, AcceptsExactlyDigitsWithOptionalFraction) {
  struct Case {
    std::string in;
    std::optional<double> want;
  } cases[] = {
      {"12", 12.0},
      {"12.5", 12.5},
      {"0012.50", 12.5},
      {"\u0661\u0662\u0663", 123.0},         // Arabic-Indic digits
      {"\u0663.\u0661\u0664", 3.14},
      {"\uff11\uff12\uff13", 123.0},         // full-width digits
      {"\u06f1\u06f2", 12.0},
      {"\u0967\u0968\u0969", 123.0},         // Devanagari
      {"1.2.3", std::nullopt},
      {"1\t2", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"1.", std::nullopt},
      {".5", std::nullopt},
      {"1e5", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1_0", std::nullopt},
      {"1,5", std::nullopt},
      {"12a", std::nullopt},
      {"\u2081\u2082", std::nullopt},        // subscripts are digits but not decimal
      {"\u00b2", std::nullopt},
      {"\xff", std::nullopt},
      {std::string(400, '9'), INF},          // overflow reads as infinity
      {"0." + std::string(400, '0') + "1", 0.0},
  };
  for (const auto& c : cases) {
    // The optional keeps a refusal apart from a parsed zero: the last row is valid text that
    // underflows to 0.0, whereas an empty string gives no value.
    EXPECT_EQ(numbers::read_decimal(c.in), c.want) << c.in;
  }
}

}  // namespace
