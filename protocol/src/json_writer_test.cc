// The compact and indented JSON forms, checked byte for byte on hand-built values.
#include "velmar_protocol/json.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmar_protocol {
namespace {

Object object_of(std::initializer_list<std::pair<const char*, Value>> members) {
  Object o;
  for (const auto& [key, value] : members) o.set(key, value);
  return o;
}

TEST(WriteString, EscapesExactlyTheBytesTheWireFormatNames) {
  struct Case {
    std::string text;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"tab\tquote\"one\x01", R"("tab\tquote\"one\u0001")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"back\\slash", R"("back\\slash")"},
      {"a/b", R"("a/b")"},  // the slash stays as it is
      {std::string("nul\0byte", 8), R"("nul\u0000byte")"},
      {"\x0b\x1f\x1b", R"("\u000b\u001f\u001b")"},  // lower-case hex
      {"del\x7f", "\"del\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},  // UTF-8 unchanged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    write_string(c.text, out);
    EXPECT_EQ(out, c.want);
  }
}

// The scan looks at several bytes at a time, and short strings are checked as two
// overlapping words: every byte value must be found (or passed over) at every position
// of strings of every length around those word sizes.
TEST(WriteString, FindsEveryByteAtEveryPosition) {
  auto escaped = [](unsigned char c) -> std::string {
    switch (c) {
      case '"': return "\\\"";
      case '\\': return "\\\\";
      case '\b': return "\\b";
      case '\t': return "\\t";
      case '\n': return "\\n";
      case '\f': return "\\f";
      case '\r': return "\\r";
      default: break;
    }
    if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      return buf;
    }
    return std::string(1, static_cast<char>(c));
  };
  for (std::size_t size = 1; size <= 26; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      // Plain ASCII before it, high bytes after it: neither may hide or fake it.
      const std::string head(at, 'a');
      const std::string tail(size - at - 1, '\xc3');
      for (int byte = 0; byte < 256; ++byte) {
        const auto c = static_cast<unsigned char>(byte);
        std::string out;
        write_string(head + static_cast<char>(c) + tail, out);
        ASSERT_EQ(out, "\"" + head + escaped(c) + tail + "\"")
            << "byte " << byte << " at " << at << " of " << size;
      }
    }
  }
}

TEST(WriteString, AppendsToWhatIsThere) {
  std::string out = "x=";
  write_string("y", out);
  EXPECT_EQ(out, "x=\"y\"");
}

TEST(WriteCompact, NumbersInPlainDecimalOrShortestRoundTripForm) {
  struct Case {
    Value value;
    std::string_view want;
  };
  const Case cases[] = {
      {Value(0), "0"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(-1), "-1"},
      {Value(0.0), "0.0"},
      {Value(-0.0), "-0.0"},
      {Value(100.0), "100.0"},
      {Value(0.5), "0.5"},
      {Value(1.5), "1.5"},
      {Value(-2.25), "-2.25"},
      {Value(0.1), "0.1"},
      {Value(12345.678), "12345.678"},
      {Value(0.00001), "0.00001"},  // exponent -5: still positional
      {Value(0.000123), "0.000123"},
      {Value(1e-6), "1e-6"},  // exponent -6: scientific, no point for one digit
      {Value(1.5e-7), "1.5e-7"},
      {Value(-1.5e-7), "-1.5e-7"},
      {Value(1e15), "1000000000000000.0"},  // exponent 15: positional
      {Value(9007199254740993.0), "9007199254740992.0"},
      {Value(1.5e15), "1500000000000000.0"},
      {Value(1e16), "1e+16"},
      {Value(1.2e16), "1.2e+16"},
      {Value(123456789012345680.0), "1.2345678901234568e+17"},
      {Value(1e22), "1e+22"},
      {Value(1.7976931348623157e308), "1.7976931348623157e+308"},
      {Value(5e-324), "5e-324"},
      {Value(-2.5e-300), "-2.5e-300"},
      {Value(std::numeric_limits<double>::infinity()), "null"},
      {Value(-std::numeric_limits<double>::infinity()), "null"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(to_compact(c.value), c.want);
  }
}

// The significant digits of a decimal number text, without sign, point, exponent and
// leading or trailing zeros: "-0.01250" and "1.25e-2" both give "125".
std::string significant_digits(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c == 'e' || c == 'E') break;
    if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits += c;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits;
}

// Short decimals take a quicker path than other doubles; both must give the digits of the
// shortest form that reads back as the same double.
TEST(WriteCompact, DoublesReadBackWithTheShortestDigits) {
  std::vector<double> values = {0x1p50,
                                std::nextafter(0x1p50, 0.0),
                                0x1p53,
                                1e-5,
                                std::nextafter(1e-5, 0.0),
                                std::nextafter(1e-5, 1.0),
                                0.1 + 0.2,
                                1.0 / 3,
                                2.0 / 3,
                                1e7 + 0.5,
                                123456.7890123,
                                4.35,
                                0.07};
  std::mt19937_64 random(20240611);
  const double powers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12};
  for (int i = 0; i < 30000; ++i) {
    // Decimals with up to 12 places and up to 16 digits, as events carry them.
    const std::uint64_t digits = random() % (std::uint64_t{1} << (1 + random() % 53));
    const double d = static_cast<double>(digits) / powers[random() % std::size(powers)];
    values.push_back(i % 2 == 0 ? d : -d);
    // Any bit pattern at all.
    double any;
    const std::uint64_t bits = random();
    std::memcpy(&any, &bits, sizeof any);
    if (std::isfinite(any)) values.push_back(any);
  }
  for (const double d : values) {
    if (d == 0) continue;
    const std::string written = to_compact(Value(d));
    auto back = parse(written);
    ASSERT_TRUE(back && back.value().kind() == Value::Kind::kDouble) << written;
    ASSERT_EQ(back.value().as_double(), d) << written;
    char shortest[32];
    const auto r =
        std::to_chars(shortest, shortest + sizeof shortest, d, std::chars_format::scientific);
    ASSERT_EQ(significant_digits(written), significant_digits(std::string_view(shortest, r.ptr)))
        << written;
  }
}

TEST(WriteCompact, StructuresWithoutWhitespaceInInsertionOrder) {
  Object inner;
  inner.set("z", Value(1));
  inner.set("a", Value(Array{Value(true), Value(false), Value(nullptr)}));
  inner.set("z", Value("again"));  // a replaced value keeps its first position
  struct Case {
    Value value;
    std::string_view want;
  };
  const Case cases[] = {
      {Value(Array{}), "[]"},
      {Value(Object{}), "{}"},
      {Value(nullptr), "null"},
      {Value(true), "true"},
      {Value(Array{Value(Array{}), Value(Object{}), Value(Array{Value(1)})}), "[[],{},[1]]"},
      {Value(inner), R"({"z":"again","a":[true,false,null]})"},
      {Value(object_of({{"k\"ey", Value("v\n")}, {"", Value(-3)}})), R"({"k\"ey":"v\n","":-3})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(to_compact(c.value), c.want);
    std::string appended = "prefix";
    write_compact(c.value, appended);
    EXPECT_EQ(appended, "prefix" + std::string(c.want));
  }
}

TEST(WriteIndented, TwoSpacesPerLevelAndCompactScalars) {
  struct Case {
    Value value;
    std::string_view want;
  };
  const Case cases[] = {
      {Value(object_of({{"first", Value(true)}, {"second", Value(Array{Value(1), Value(2)})}})),
       "{\n"
       "  \"first\": true,\n"
       "  \"second\": [\n"
       "    1,\n"
       "    2\n"
       "  ]\n"
       "}"},
      {Value(Object{}), "{}"},
      {Value(Array{}), "[]"},
      {Value(nullptr), "null"},
      {Value("a\tb"), R"("a\tb")"},
      {Value(1e16), "1e+16"},
      {Value(Array{Value(Array{}), Value(Object{}),
                   Value(Array{Value(object_of({{"k", Value(0.5)}}))})}),
       "[\n"
       "  [],\n"
       "  {},\n"
       "  [\n"
       "    {\n"
       "      \"k\": 0.5\n"
       "    }\n"
       "  ]\n"
       "]"},
      {Value(object_of({{"error", Value(nullptr)}})), "{\n  \"error\": null\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    write_indented(c.value, out);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace velmar_protocol
