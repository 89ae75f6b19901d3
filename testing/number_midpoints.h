// Test and fuzzing support: the exact decimals of the midpoints between neighbouring
// doubles, where correct rounding is hardest, and number texts beside them whose correctly
// rounded double is known without any conversion to compare with.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// A decimal: digits, the first not zero, times ten to the power scale.
struct Decimal {
  std::string digits;
  int scale = 0;
};

// The exact decimal of the midpoint between the positive finite d and the next double up
// (for the largest double: the least number that reads as infinity).
inline Decimal midpoint_above(double d) {
  const auto b = std::bit_cast<std::uint64_t>(d);
  const auto biased = static_cast<int>(b >> 52);
  std::uint64_t m = b & ((std::uint64_t{1} << 52) - 1);
  if (biased != 0) m |= std::uint64_t{1} << 52;
  // d = m * 2^e, and the midpoint (2m + 1) * 2^(e - 1).
  const int power_of_two = std::max(biased, 1) - 1075 - 1;
  std::vector<std::uint8_t> little;  // decimal digits, the least significant first
  for (std::uint64_t n = 2 * m + 1; n != 0; n /= 10)
    little.push_back(static_cast<std::uint8_t>(n % 10));
  const auto times = [&little](std::uint64_t factor) {
    std::uint64_t carry = 0;
    for (std::uint8_t& digit : little) {
      const std::uint64_t v = digit * factor + carry;
      digit = static_cast<std::uint8_t>(v % 10);
      carry = v / 10;
    }
    for (; carry != 0; carry /= 10) little.push_back(static_cast<std::uint8_t>(carry % 10));
  };
  Decimal out;
  if (power_of_two >= 0) {
    for (int k = power_of_two; k > 0; k -= 30) times(std::uint64_t{1} << std::min(k, 30));
  } else {
    // 2^-k = 5^k / 10^k.
    out.scale = power_of_two;
    for (int k = -power_of_two; k > 0; k -= 13) {
      std::uint64_t five = 1;
      for (int i = 0; i < std::min(k, 13); ++i) five *= 5;
      times(five);
    }
  }
  for (auto digit = little.rbegin(); digit != little.rend(); ++digit) {
    out.digits += static_cast<char>('0' + *digit);
  }
  return out;
}

// A decimal and the double it must read as.
struct NearMidpoint {
  Decimal x;
  double want;
};

// Decimals beside the midpoint above the positive finite `lower`: the midpoint itself reads
// as the even one of the two doubles; a little above it, as the upper one; cut to 17 to 800
// significant digits (a little below), as `lower`, unless only zeros were cut. Some carry
// runs of zeros beyond the 800 digits that a conversion needs to keep, with a non-zero
// digit past them that is the last digit or is followed by more zeros.
inline std::vector<NearMidpoint> near_midpoint(double lower) {
  const double upper = std::nextafter(lower, HUGE_VAL);
  const double even = std::bit_cast<std::uint64_t>(lower) % 2 == 0 ? lower : upper;
  const Decimal mid = midpoint_above(lower);
  const std::size_t n = mid.digits.size();
  const std::string zeros(900, '0');
  std::vector<NearMidpoint> near = {
      {mid, even},
      {{mid.digits + "1", mid.scale - 1}, upper},
      {{mid.digits + zeros, mid.scale - 900}, even},
      {{mid.digits + zeros + "1", mid.scale - 901}, upper},
      // The non-zero digit past the cut is followed by zeros: it still counts.
      {{mid.digits + zeros + "1" + std::string(100, '0'), mid.scale - 1001}, upper},
  };
  for (const std::size_t keep :
       {n - 1, std::size_t{17}, std::size_t{18}, std::size_t{19}, std::size_t{20}, std::size_t{40},
        std::size_t{100}, std::size_t{400}, std::size_t{767}, std::size_t{768}, std::size_t{800}}) {
    // From 17 digits on, the cut decimal lies above the midpoint below `lower`.
    if (keep < 17 || keep >= n) continue;
    const bool tie = mid.digits.find_first_not_of('0', keep) == std::string::npos;
    near.push_back(
        {{mid.digits.substr(0, keep), mid.scale + static_cast<int>(n - keep)}, tie ? even : lower});
  }
  return near;
}

// A decimal spelled as a JSON number in ways none of which reads as an integer: the digits
// with an exponent, one digit before the point, and without an exponent where that stays
// short.
inline std::vector<std::string> spellings(const Decimal& x) {
  const int n = static_cast<int>(x.digits.size());
  std::vector<std::string> out = {x.digits + "e" + std::to_string(x.scale)};
  std::string one = x.digits.substr(0, 1);
  if (n > 1) one += "." + x.digits.substr(1);
  const int exponent = x.scale + n - 1;
  out.push_back(one + (exponent >= 0 ? "E+" : "E") + std::to_string(exponent));
  if (x.scale >= 0 && x.scale < 400) {
    out.push_back(x.digits + std::string(static_cast<std::size_t>(x.scale), '0') + ".0");
  } else if (x.scale < 0 && -x.scale < 1200) {
    const int int_digits = n + x.scale;
    out.push_back(int_digits > 0
                      ? x.digits.substr(0, static_cast<std::size_t>(int_digits)) + "." +
                            x.digits.substr(static_cast<std::size_t>(int_digits))
                      : "0." + std::string(static_cast<std::size_t>(-int_digits), '0') + x.digits);
  }
  return out;
}

}  // namespace testing_support
