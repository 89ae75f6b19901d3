// Numbers beyond the reader's exact shortcut. Everywhere: results known in advance, among
// them every midpoint between neighbouring doubles and texts just beside it. Where the
// standard library has std::from_chars for doubles, also the same results as it on those
// texts, on edge cases and on random number texts.
#include "velmar_protocol/json_number.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "testing/number_midpoints.h"
#include "testing/number_reference.h"
#include "velmar_protocol/json.h"

namespace velmar_protocol {
namespace {

std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

std::string zeros(std::size_t n) { return std::string(n, '0'); }

std::uint64_t xorshift(std::uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// Reads text as a whole JSON text and expects the double want, or for an infinite want
// the refusal "number out of range" at the text's last byte. Where std::from_chars is there,
// the text must also read as it reads there.
void expect_reads_as(const std::string& text, double want) {
  SCOPED_TRACE(text.size() > 80 ? text.substr(0, 80) + "..." : text);
#if VELMAR_NUMBER_REFERENCE
  EXPECT_EQ(testing_support::number_mismatch(text), "");
#endif
  auto got = parse(text);
  if (std::isinf(want)) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "number out of range at line 1 column " + std::to_string(text.size()));
    return;
  }
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got.value().kind(), Value::Kind::kDouble);
  EXPECT_EQ(bits(got.value().as_double()), bits(want)) << got.value().as_double();
}

// A number whose form shows that it is already compact is read to the same end and is
// compact by its value too; every other one is left to the conversion, faults included.

// The run of digits eight bytes at a time ends where the byte-by-byte test ends it: every
// byte value at every place of a word, after runs of every length around a word's size.
TEST(JsonNumber, DigitRunsEndAtTheFirstOtherByte) {
  for (std::size_t run = 0; run <= 17; ++run) {
    for (int byte = 0; byte < 256; ++byte) {
      for (std::size_t tail = 0; tail <= 9; ++tail) {
        std::string text(run, '7');
        text += static_cast<char>(byte);
        text += std::string(tail, '5');
        const char* const begin = text.data();
        const char* const end = begin + text.size();
        const char* expected = begin;
        while (expected != end && internal::is_digit(*expected)) ++expected;
        ASSERT_EQ(internal::skip_digits(begin, end), expected)
            << "run " << run << " byte " << byte << " tail " << tail;
      }
    }
  }
}
TEST(JsonNumber, TellsACompactNumberByItsForm) {
  struct Case {
    const char* text;
    std::size_t end;  // 0: not decided by its form
  };
  const Case cases[] = {
      {"0", 1},
      {"-7,", 2},
      {"123456789012345678]", 18},
      {"-123456789012345678", 19},
      {"1234567890123456789", 0},  // 19 digits: beyond the 18 kept exact whatever the sign
      {"-0", 0},                   // a double, written -0.0
      {"-0.0", 4},
      {"0.5}", 3},
      {"12.75", 5},
      {"0.00001", 7},
      {"0.000001", 0},  // written 1e-06
      {"1.50", 0},      // trailing zero
      {"100.0", 5},
      {"1234567890123456.0", 0},
      {"123456789012345.0", 17},
      {"1.23456789012345", 16},
      {"1.234567890123456", 0},  // 16 significant digits
      {"1e2", 0},
      {"1.5E3", 0},
      {"01", 0},
      {"-", 0},
      {"1.", 0},
      {"1.x", 0},
      {"-x", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const char* const p = c.text;
    const char* const end = p + std::strlen(p);
    const char* const got = internal::compact_number_end(p, end);
    EXPECT_EQ(got == nullptr ? 0 : static_cast<std::size_t>(got - p), c.end);
    if (got == nullptr) continue;
    internal::NumberValue v;
    internal::Fault fault;
    EXPECT_EQ(internal::read_number(p, end, v, fault), got);
    EXPECT_TRUE(internal::is_compact_number(p, got, v));
  }
}

TEST(JsonNumber, ReadsHardCasesAsTheirKnownDoubles) {
  struct Case {
    std::string text;
    double want;
  };
  const double two53 = 9007199254740992.0;
  const double smallest = std::bit_cast<double>(std::uint64_t{1});
  const Case cases[] = {
      {"-0.000e-99999999999999999999", -0.0},
      {"2.4703282292062327e-324", 0.0},  // just below half the smallest subnormal
      {"2.4703282292062328e-324", smallest},
      {"-2.4703282292062328e-324", -smallest},
      {"2.2250738585072011e-308", std::bit_cast<double>(std::uint64_t{0x000FFFFFFFFFFFFF})},
      {"2.2250738585072014e-308", DBL_MIN},
      {"1.7976931348623158e308", DBL_MAX},  // below the midpoint to infinity
      {"1.7976931348623159e308", HUGE_VAL},
      {"-1" + zeros(400), -HUGE_VAL},
      {"1e99999999999999999999", HUGE_VAL},
      {"9007199254740993.0", two53},  // 2^53 + 1, halfway: to the even neighbour
      {"9007199254740995e0", two53 + 4},
      {"9007199254740993.00000000000000000001", two53 + 2},
      {"0.30000000000000004", 0.30000000000000004},
      // More digits than the conversion keeps: the rest counts only by whether one of them
      // is not zero.
      {"9007199254740993." + zeros(900), two53},
      {"9007199254740993." + zeros(900) + "1", two53 + 2},
      {"9007199254740993" + zeros(900) + "e-900", two53},
      // Zeros in the fraction offset the exponent, however many.
      {"0." + zeros(1'000'000) + "1e1000001", 1.0},
      {"0." + zeros(10'000) + "1e10400", HUGE_VAL},
      {"1" + zeros(10'000) + "e-10000", 1.0},
  };
  for (const Case& c : cases) expect_reads_as(c.text, c.want);
}

// Texts beside midpoints (see near_midpoint) across the whole range, subnormals and the way
// to infinity included.
TEST(JsonNumber, ReadsMidpointsToTheEvenNeighbour) {
  std::vector<double> doubles = {std::bit_cast<double>(std::uint64_t{1}),
                                 std::bit_cast<double>(std::uint64_t{2}),
                                 std::bit_cast<double>(std::uint64_t{3}),
                                 std::bit_cast<double>(std::uint64_t{0x000FFFFFFFFFFFFF}),
                                 DBL_MIN,
                                 std::bit_cast<double>(std::uint64_t{0x0010000000000001}),
                                 1e-300,
                                 0.1,
                                 0.3,
                                 1.0,
                                 9007199254740992.0,
                                 9223372036854775808.0,
                                 18446744073709551616.0,
                                 1e22,
                                 1e23,
                                 1e300,
                                 std::nextafter(DBL_MAX, 0.0),
                                 DBL_MAX};
  std::uint64_t state = 0x2545F4914F6CDD1D;
  while (doubles.size() < 200) {
    const double d = std::bit_cast<double>(xorshift(state) >> 1);  // positive; may be subnormal
    if (std::isfinite(d)) doubles.push_back(d);
  }
  for (const double lower : doubles) {
    for (const testing_support::NearMidpoint& near : testing_support::near_midpoint(lower)) {
      for (const std::string& text : testing_support::spellings(near.x)) {
        expect_reads_as(text, near.want);
        expect_reads_as("-" + text, -near.want);
      }
    }
  }
}

#if VELMAR_NUMBER_REFERENCE

void expect_reference(const std::string& text) {
  SCOPED_TRACE(text.size() > 80 ? text.substr(0, 80) + "..." : text);
  EXPECT_EQ(testing_support::number_mismatch(text), "");
}

TEST(JsonNumber, AgreesWithFromCharsOnEdgeTexts) {
  const std::string cases[] = {
      "-0",
      "0",
      "0.0",
      "-0.0",
      "0e0",
      "-0E-0",
      "0." + zeros(2000),
      "-0e400",
      "1e-400",
      "-1e-400",
      "1e400",
      "-1e400",
      "1e308",
      "1e309",
      "1e-323",
      "1e-324",
      "4.9406564584124654e-324",
      "2.4703282292062327e-324",
      "2.4703282292062328e-324",
      "1.7976931348623157e308",
      "1.7976931348623158e308",
      "1.7976931348623159e308",
      "9007199254740993",
      "9007199254740993.0",
      "-9007199254740993e0",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "99999999999999999999",
      "0.00000000000001e323",
      "1" + zeros(308),
      "1" + zeros(309),
      "0." + zeros(323) + "1",
      "0." + zeros(324) + "1",
      "123456789012345678901234567890",
      "1e0000000000000000000000000001",
      "1e-99999999999999999999999",
      "1e99999999999999999999999",
      "0.0001e-9223372036854775807",
      "1e9223372036854775808",
  };
  for (const std::string& text : cases) expect_reference(text);
}

// A number text that the JSON grammar accepts, with lengths, zeros and exponents chosen to
// reach every part of the conversion.
std::string random_number(std::uint64_t& state) {
  const auto below = [&state](std::uint64_t bound) { return xorshift(state) % bound; };
  const auto digit_run = [&](std::size_t length) {
    std::string run;
    const std::uint64_t style = below(4);
    for (std::size_t i = 0; i < length; ++i) {
      char c = static_cast<char>('0' + below(10));
      if (style == 1) c = below(8) != 0 ? '0' : c;  // mostly zeros
      if (style == 2) c = below(8) != 0 ? '9' : c;  // mostly nines
      run += c;
    }
    return run;
  };
  const auto length = [&] {
    switch (below(8)) {
      case 0: return static_cast<std::size_t>(1 + below(900));
      case 1: return static_cast<std::size_t>(15 + below(6));
      default: return static_cast<std::size_t>(1 + below(24));
    }
  };
  std::string text = below(2) != 0 ? "-" : "";
  if (below(3) == 0) {
    text += '0';
  } else {
    text += static_cast<char>('1' + below(9));
    text += digit_run(length() - 1);
  }
  if (below(2) != 0) {
    text += '.';
    if (below(3) == 0) text += zeros(below(400));
    text += digit_run(length());
  }
  if (below(3) != 0) {
    text += below(2) != 0 ? 'e' : 'E';
    const std::uint64_t sign = below(3);
    if (sign != 0) text += sign == 1 ? '+' : '-';
    std::uint64_t exponent = below(4) == 0 ? below(1'000'000) : below(340);
    if (below(8) == 0) exponent = 290 + below(50);
    text += std::to_string(exponent);
  }
  return text;
}

TEST(JsonNumber, AgreesWithFromCharsOnRandomTexts) {
  std::uint64_t state = 0x9E3779B97F4A7C15;
  for (int i = 0; i < 50'000; ++i) {
    const std::string text = random_number(state);
    SCOPED_TRACE(text);
    ASSERT_EQ(testing_support::number_mismatch(text), "");
  }
}

#else

TEST(JsonNumber, AgreesWithFromChars) {
  GTEST_SKIP() << "this standard library has no std::from_chars for doubles to compare with";
}

#endif

}  // namespace
}  // namespace velmar_protocol
