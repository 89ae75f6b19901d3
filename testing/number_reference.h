// Test and fuzzing support: numbers read with std::from_chars, as the reference that the
// reader's own conversion is checked against. Some standard libraries (Apple's libc++ among
// them) have no std::from_chars for doubles; there VELMAR_NUMBER_REFERENCE is 0 and none of
// this exists.
#pragma once

#include <charconv>

#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
#define VELMAR_NUMBER_REFERENCE 1

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "velmar_protocol/json_number.h"

namespace testing_support {

// The decimal exponent of the first significant digit of a number text that has one:
// "0.05" gives -2, "12e3" gives 4.
inline std::int64_t leading_exponent(std::string_view number) {
  std::size_t i = number[0] == '-' ? 1 : 0;
  const std::size_t int_end = number.find_first_of(".eE", i) == std::string_view::npos
                                  ? number.size()
                                  : number.find_first_of(".eE", i);
  std::int64_t position = static_cast<std::int64_t>(int_end - i) - 1;
  for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
    if (number[i] == '.') continue;
    if (number[i] != '0') break;
    --position;
  }
  const std::size_t e = number.find_first_of("eE");
  if (e == std::string_view::npos) return position;
  std::size_t digits = e + 1;
  if (number[digits] == '+' || number[digits] == '-') ++digits;
  constexpr std::int64_t BEYOND_ANY_TEXT = 100'000'000'000'000'000;  // in digits
  std::int64_t exponent = 0;
  const auto [ptr, ec] =
      std::from_chars(number.data() + digits, number.data() + number.size(), exponent);
  if (ec != std::errc() || exponent > BEYOND_ANY_TEXT) exponent = BEYOND_ANY_TEXT;
  return number[e + 1] == '-' ? position - exponent : position + exponent;
}

// The correctly rounded double of a number text that the JSON grammar accepts, an infinity
// of its sign when it is too large, and a zero of its sign when it is too small.
inline double reference_double(std::string_view number) {
  double d = 0;
  const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), d);
  if (ec == std::errc::result_out_of_range) {
    const bool too_large = number.find_first_of("123456789") < number.find_first_of("eE") &&
                           leading_exponent(number) >= 0;
    d = too_large ? HUGE_VAL : 0.0;
    return number[0] == '-' ? -d : d;
  }
  return d;
}

// What the reader makes of a number text: an integer that fits stays one (a negative one
// signed), -0 and everything else is reference_double's double.
inline velmar_protocol::internal::NumberValue reference_reading(std::string_view number) {
  velmar_protocol::internal::NumberValue v;
  const char* const first = number.data();
  const char* const last = first + number.size();
  if (number.find_first_of(".eE") == std::string_view::npos) {
    if (number[0] != '-' && std::from_chars(first, last, v.u).ec == std::errc()) return v;
    if (number[0] == '-' && std::from_chars(first, last, v.i).ec == std::errc() && v.i != 0) {
      v.kind = velmar_protocol::internal::NumberValue::Kind::kInt;
      return v;
    }
  }
  v.kind = velmar_protocol::internal::NumberValue::Kind::kDouble;
  v.d = reference_double(number);
  return v;
}

inline std::string describe(const velmar_protocol::internal::NumberValue& v) {
  char text[96];
  switch (v.kind) {
    case velmar_protocol::internal::NumberValue::Kind::kUint:
      std::snprintf(text, sizeof text, "unsigned %llu", static_cast<unsigned long long>(v.u));
      break;
    case velmar_protocol::internal::NumberValue::Kind::kInt:
      std::snprintf(text, sizeof text, "signed %lld", static_cast<long long>(v.i));
      break;
    case velmar_protocol::internal::NumberValue::Kind::kDouble:
      std::snprintf(text, sizeof text, "double %.17g (%a)", v.d, v.d);
      break;
  }
  return text;
}

// How read_number and decimal_to_double differ from the reference on a number text that
// the JSON grammar accepts, or "" where they agree. An infinite reference double must
// make read_number refuse the number as out of range, at its last byte.
inline std::string number_mismatch(std::string_view number) {
  using velmar_protocol::internal::NumberValue;
  const char* const end = number.data() + number.size();
  double whole = 0;
  if (std::from_chars(number.data(), end, whole).ptr != end) return "not a number text";
  std::string mismatch;
  const double want_double = reference_double(number);
  NumberValue got_double;
  got_double.kind = NumberValue::Kind::kDouble;
  got_double.d = velmar_protocol::internal::decimal_to_double(number.data(), end);
  if (std::bit_cast<std::uint64_t>(got_double.d) != std::bit_cast<std::uint64_t>(want_double)) {
    NumberValue want;
    want.kind = NumberValue::Kind::kDouble;
    want.d = want_double;
    mismatch +=
        "decimal_to_double gives " + describe(got_double) + ", want " + describe(want) + "; ";
  }

  NumberValue got;
  velmar_protocol::internal::Fault fault;
  const char* const stop = velmar_protocol::internal::read_number(number.data(), end, got, fault);
  if (std::isinf(want_double)) {
    if (stop != nullptr || std::strcmp(fault.description, "number out of range") != 0 ||
        fault.at != end - 1) {
      mismatch += "read_number does not refuse it as out of range at its last byte";
    }
    return mismatch;
  }
  if (stop != end) return mismatch + "read_number stops early or fails: " + fault.description;
  const NumberValue want = reference_reading(number);
  const bool same = got.kind == want.kind && (got.kind == NumberValue::Kind::kUint ? got.u == want.u
                                              : got.kind == NumberValue::Kind::kInt
                                                  ? got.i == want.i
                                                  : std::bit_cast<std::uint64_t>(got.d) ==
                                                        std::bit_cast<std::uint64_t>(want.d));
  if (!same) mismatch += "read_number gives " + describe(got) + ", want " + describe(want);
  return mismatch;
}

}  // namespace testing_support

#else
#define VELMAR_NUMBER_REFERENCE 0
#endif
