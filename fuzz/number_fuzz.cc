// Fuzz target: the reader's numbers against std::from_chars, and beside the midpoints
// between doubles against the known correctly rounded result. A number that the form check
// takes as already compact must be read to the same end and be compact by its value.
//
// An input that starts with '-' or a digit is the text at a number's place: whatever number
// read_number takes from its start (or refuses as out of range) must read as std::from_chars
// reads it (testing_support::number_mismatch: integers that fit stay integers, -0 and the rest
// give the correctly rounded double, a number too small a zero of its sign, a number too
// large "number out of range"). Any other input of at least 11 bytes names a double (bytes
// 1 to 8), a text beside the midpoint above it (byte 9) and a spelling of it (byte 10), and
// the sign in byte 0: that text must read as the double that rounding decides, and as
// std::from_chars reads it.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "require.h"
#include "testing/number_midpoints.h"
#include "testing/number_reference.h"
#include "velmar_protocol/json_number.h"

#if !VELMAR_NUMBER_REFERENCE
#error "the number fuzz target compares with std::from_chars for doubles, missing here"
#endif

namespace {

namespace json = velmar_protocol::internal;

void require_reference(std::string_view number) {
  const std::string mismatch = testing_support::number_mismatch(number);
  if (!mismatch.empty()) {
    std::fprintf(stderr, "%.*s\n%s\n", static_cast<int>(number.size()), number.data(),
                 mismatch.c_str());
  }
  require(mismatch.empty(), "a number does not read as std::from_chars reads it");
}

void check_text(const char* p, std::size_t size) {
  json::NumberValue value;
  json::Fault fault;
  const char* const stop = json::read_number(p, p + size, value, fault);
  // A number taken as compact by its form alone is read alike and compact by its value.
  if (const char* const compact_end = json::compact_number_end(p, p + size)) {
    require(stop == compact_end && json::is_compact_number(p, stop, value),
            "a number taken as compact by its form is not");
  }
  if (stop != nullptr) {
    require_reference(std::string_view(p, static_cast<std::size_t>(stop - p)));
  } else if (std::strcmp(fault.description, "number out of range") == 0) {
    require_reference(std::string_view(p, static_cast<std::size_t>(fault.at + 1 - p)));
  }
}

void check_midpoint(const std::uint8_t* data) {
  std::uint64_t bits;
  std::memcpy(&bits, data + 1, sizeof bits);
  const double lower = std::bit_cast<double>(bits & ~(std::uint64_t{1} << 63));
  if (!std::isfinite(lower)) return;
  const auto near = testing_support::near_midpoint(lower);
  const testing_support::NearMidpoint& chosen = near[data[9] % near.size()];
  const auto spellings = testing_support::spellings(chosen.x);
  const bool negative = data[0] % 2 != 0;
  const std::string text = (negative ? "-" : "") + spellings[data[10] % spellings.size()];
  const double want = negative ? -chosen.want : chosen.want;
  const double got = json::decimal_to_double(text.data(), text.data() + text.size());
  if (std::bit_cast<std::uint64_t>(got) != std::bit_cast<std::uint64_t>(want)) {
    std::fprintf(stderr, "%s\ngives %a, want %a\n", text.c_str(), got, want);
  }
  require(std::bit_cast<std::uint64_t>(got) == std::bit_cast<std::uint64_t>(want),
          "a text beside a midpoint does not round to the double it must");
  require_reference(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char* const p = reinterpret_cast<const char*>(data);
  if (*p == '-' || (*p >= '0' && *p <= '9')) {
    check_text(p, size);
  } else if (size >= 11) {
    check_midpoint(data);
  }
  return 0;
}
