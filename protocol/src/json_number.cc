// Decimal to double through the C library's strtod_l in the "C" locale: glibc and the macOS
// C library both round correctly, and both have it. It reads a short copy of the number
// that the reader has already checked against the JSON grammar, so none of the other forms
// strtod accepts (hexadecimal, inf, nan, leading space) ever reach it.
#include "velmar_protocol/json_number.h"

#include <errno.h>
#include <locale.h>
#include <stdlib.h>
#if __has_include(<xlocale.h>)
#include <xlocale.h>  // newlocale and strtod_l where <locale.h> and <stdlib.h> lack them
#endif

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>

namespace velmar_protocol::internal {
namespace {

// Every double, and every midpoint between two neighbouring doubles, is a decimal of at most
// 767 significant digits. Digits after the first KEPT_DIGITS therefore matter only through
// whether one of them is not zero, and a single 1 in their place rounds the same way.
constexpr std::size_t KEPT_DIGITS = 800;

// Exponents stop growing here, far beyond the length of any text in memory, so that a long
// run of zeros in the fraction still offsets a large exponent exactly.
constexpr std::int64_t EXPONENT_SATURATION = 100'000'000'000'000'000;

// With at most KEPT_DIGITS + 1 digits, every scale beyond this overflows (or, below its
// negative, underflows to zero) just as this one does.
constexpr std::int64_t SCALE_LIMIT = 100'000;

locale_t c_locale() {
  // The "C" locale is built in: no locale files, also in a static program.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return locale;
}

}  // namespace

double decimal_to_double(const char* p, const char* end) {
  // The number rewritten as [-]<digits>e<scale>: no leading zeros, no point, at most
  // KEPT_DIGITS + 1 digits, and |scale| <= SCALE_LIMIT.
  char text[1 + KEPT_DIGITS + 1 + 2 + 6 + 1];
  char* o = text;
  const bool negative = *p == '-';
  if (negative) *o++ = *p++;
  char* const digits = o;
  std::int64_t scale = 0;  // the power of ten that multiplies the digits
  bool fraction = false;
  bool dropped_nonzero = false;
  for (; p != end && *p != 'e' && *p != 'E'; ++p) {
    if (*p == '.') {
      fraction = true;
      continue;
    }
    if (fraction) --scale;
    if (o == digits && *p == '0') continue;
    if (static_cast<std::size_t>(o - digits) < KEPT_DIGITS) {
      *o++ = *p;
    } else {
      ++scale;
      dropped_nonzero |= *p != '0';
    }
  }
  if (o == digits) return negative ? -0.0 : 0.0;
  if (dropped_nonzero) {
    *o++ = '1';
    --scale;
  }
  if (p != end) {
    ++p;
    const bool negative_exponent = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    std::int64_t exponent = 0;
    for (; p != end; ++p) {
      if (exponent < EXPONENT_SATURATION) exponent = exponent * 10 + (*p - '0');
    }
    scale += negative_exponent ? -exponent : exponent;
  }
  *o++ = 'e';
  o = std::to_chars(o, text + sizeof text - 1, std::clamp(scale, -SCALE_LIMIT, SCALE_LIMIT)).ptr;
  *o = '\0';

  // Range errors also show in the value (an infinity, a subnormal or a zero); errno is left
  // as the caller had it.
  const int saved_errno = errno;
  const locale_t locale = c_locale();
  // Without a decimal point in the text, the global locale could not change its reading
  // either, should the "C" locale object ever be unavailable.
  const double d = locale != nullptr ? strtod_l(text, nullptr, locale) : strtod(text, nullptr);
  errno = saved_errno;
  return d;
}

}  // namespace velmar_protocol::internal
