// The JSON reader: what it accepts and how, what it refuses and where, and its limits.
#include "velmar_protocol/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testing/number_reference.h"

namespace velmar_protocol {
namespace {

Object object_of(std::vector<Member> members) {
  Object o;
  for (Member& m : members) o.set(std::move(m.key), std::move(m.value));
  return o;
}

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonReader, ReadsEachKindOfValue) {
  struct Case {
    std::string_view text;
    Value want;
  };
  const Case cases[] = {
      {"null", Value()},
      {"true", Value(true)},
      {"false", Value(false)},
      // Integers that fit stay integers: non-negative ones unsigned, negative ones signed.
      {"0", Value(0u)},
      {"42", Value(42u)},
      {"18446744073709551615", Value(std::numeric_limits<std::uint64_t>::max())},
      {"-1", Value(-1)},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      // Everything else is a double.
      {"-0", Value(-0.0)},
      {"0.0", Value(0.0)},
      {"-0.0", Value(-0.0)},
      {"1.0", Value(1.0)},
      {"1E2", Value(100.0)},
      {"1e+2", Value(100.0)},
      {"25e-1", Value(2.5)},
      {"0.1", Value(0.1)},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"123456789012345678901234567890", Value(1.2345678901234568e29)},
      {"1.7976931348623157e308", Value(1.7976931348623157e308)},
      {"4.9406564584124654e-324", Value(4.9406564584124654e-324)},
      // Too small for a double: zero, with the sign kept.
      {"1e-400", Value(0.0)},
      {"-1e-400", Value(-0.0)},
      {"0e999999999999", Value(0.0)},
      // Strings: escapes decoded, raw UTF-8 kept.
      {R"("")", Value("")},
      {R"("\"\\\/\b\f\n\r\t")", Value("\"\\/\b\f\n\r\t")},
      {R"("\u0000\u001f\u00e9\u20AC")", Value(std::string("\0\x1f\xc3\xa9\xe2\x82\xac", 7))},
      {R"("\ud83d\ude00 \uD834\uDD1E")", Value("\xf0\x9f\x98\x80 \xf0\x9d\x84\x9e")},
      {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\"",
       Value("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f")},
      {R"("a\nb" )", Value("a\nb")},
      // A quote after an even run of backslashes ends the string, after an odd one not.
      {R"(["x\\","y"])", Value(Array{Value("x\\"), Value("y")})},
      {R"("\\\"\\")", Value("\\\"\\")},
      // Whitespace around the value and between tokens.
      {" \t\r\n[ 1 , \"x\" ]\r\n", Value(Array{Value(1u), Value("x")})},
      {"[]", Value(Array{})},
      {"{}", Value(Object{})},
      {R"({"a":[1,{"b":null}],"c":-2.5})",
       Value(object_of({{"a", Value(Array{Value(1u), Value(object_of({{"b", Value()}}))})},
                        {"c", Value(-2.5)}}))},
      {R"({"\u0061":1})", Value(object_of({{"a", Value(1u)}}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse(c.text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got.value(), c.want) << to_compact(got.value());
  }
}

TEST(JsonReader, RefusesWithDescriptionLineAndColumn) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"hello", "expected value at line 1 column 1"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n\n  x", "trailing characters at line 3 column 3"},
      {"[1,\n 2,\n ]", "trailing comma at line 3 column 2"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},  // byte-order mark
      {"\f1", "expected value at line 1 column 1"},             // not JSON whitespace
      {"\xc2\xa0"
       "1",
       "expected value at line 1 column 1"},  // no-break space
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1:", "expected `,` or `]` at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{'a':1}", "key must be a string at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trUe", "expected ident at line 1 column 3"},
      {"nul1", "expected ident at line 1 column 4"},
      {"NaN", "expected value at line 1 column 1"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e3", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+]", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1.8e308]", "number out of range at line 1 column 9"},
      {"0.00000000000001e323", "number out of range at line 1 column 20"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("abc\)", "EOF while parsing a string at line 1 column 5"},
      {R"("a\x")", "invalid escape at line 1 column 4"},
      {R"("a\u12")", "invalid escape at line 1 column 7"},
      {R"("a\u12)", "EOF while parsing a string at line 1 column 6"},
      {R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 8"},
      {R"("\ud800x")", "lone leading surrogate in hex escape at line 1 column 8"},
      {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\ud800\ud800")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\udc00")", "invalid unicode code point at line 1 column 7"},
      {R"(["\ude00\ud83d"])", "invalid unicode code point at line 1 column 8"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\n\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"\"\x80\"", "invalid unicode code point at line 1 column 2"},          // stray continuation
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},      // overlong '/'
      {"\"\xe0\x9f\xbf\"", "invalid unicode code point at line 1 column 2"},  // overlong 3 bytes
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},  // surrogate U+D800
      {"\"\xf0\x8f\xbf\xbf\"",
       "invalid unicode code point at line 1 column 2"},  // overlong 4 bytes
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},  // above U+10FFFF
      {"\"\xf8\x88\x80\x80\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"ab\\n\xe9t\xe9\"", "invalid unicode code point at line 1 column 6"},  // Latin-1
      {"\"\xe2\x82\"", "invalid unicode code point at line 1 column 2"},        // cut short
      {"\"\xe2\x82", "EOF while parsing a string at line 1 column 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// Doubles take shortcuts when the digits and the exponent are small; every number must
// still read as the correctly rounded double that std::from_chars gives.
TEST(JsonReader, ReadsNumbersAsTheCorrectlyRoundedDouble) {
#if !VELMAR_NUMBER_REFERENCE
  GTEST_SKIP() << "this standard library has no std::from_chars for doubles to compare with";
#else
  std::uint64_t state = 0x9E3779B97F4A7C15;
  const auto next = [&state](std::uint64_t bound) {
    state = state * 6364136223846793005 + 1442695040888963407;
    return (state >> 33) % bound;
  };
  for (int i = 0; i < 20'000; ++i) {
    std::string text = next(2) ? "-" : "";
    const std::uint64_t int_digits = 1 + next(22);
    text += static_cast<char>('1' + next(9));
    for (std::uint64_t d = 1; d < int_digits; ++d) text += static_cast<char>('0' + next(10));
    if (next(3) != 0) {
      text += '.';
      const std::uint64_t frac_digits = 1 + next(25);
      for (std::uint64_t d = 0; d < frac_digits; ++d)
        text += static_cast<char>(next(4) ? '0' + next(10) : '0');
    }
    if (next(2) != 0) text += "e" + std::to_string(static_cast<int>(next(80)) - 40);
    if (text.find_first_of(".e") == std::string::npos) continue;  // integers: tested above
    SCOPED_TRACE(text);
    const double want = testing_support::reference_double(text);
    auto got = parse(text);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got.value().kind(), Value::Kind::kDouble);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.value().as_double()),
              std::bit_cast<std::uint64_t>(want))
        << got.value().as_double() << " vs " << want;
  }
#endif
}

// The string scanner looks at several bytes at a time; a byte that ends a plain run must
// be found wherever it falls within those blocks.
TEST(JsonReader, FindsEveryStringStopWhateverItsOffset) {
  struct Case {
    std::string_view stop;     // bytes placed at the offset, inside the string
    std::string_view decoded;  // what they read as, or empty for a refusal...
    std::size_t fault;         // ...at this byte of `stop`
  };
  const Case cases[] = {
      {"\\n", "\n", 0},
      {"\\\"", "\"", 0},
      {"\\u00e9", "\xc3\xa9", 0},
      {"\xc3\xa9", "\xc3\xa9", 0},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", 0},
      {"\x1f", "", 0},
      {"\xff", "", 0},
      {"\\q", "", 1},
  };
  // Strings without an escape are checked in place; after one they are decoded.
  for (const std::string_view prefix : {"", "\\/"}) {
    const std::string decoded_prefix = prefix.empty() ? "" : "/";
    for (const Case& c : cases) {
      for (std::size_t offset = 0; offset < 40; ++offset) {
        for (const std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{23}}) {
          const std::string head = std::string(prefix) + std::string(offset, 'a');
          const std::string tail(after, 'b');
          const std::string text = "\"" + head + std::string(c.stop) + tail + "\"";
          SCOPED_TRACE(testing::Message()
                       << "offset " << offset << " after " << after << ": " << text);
          auto got = parse(text);
          if (c.decoded.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().column, 2 + head.size() + c.fault);
          } else {
            ASSERT_TRUE(got) << got.error().message();
            const std::string want =
                decoded_prefix + std::string(offset, 'a') + std::string(c.decoded) + tail;
            EXPECT_EQ(got.value(), Value(want));
          }
        }
      }
    }
  }
}

// Each truncated text sits in a buffer of exactly its size, so that the sanitizers catch
// any read past the end.
TEST(JsonReader, RefusesEveryTruncationWithoutReadingPastTheEnd) {
  const std::string_view texts[] = {
      R"({"a":[1,-2.5e-3,true,false,null],"b\u00e9\ud83d\ude00":"x\\y\"z","c":{}})",
      "[\"\xf0\x9f\x98\x80\xe2\x82\xac\xc3\xa9 long enough to be scanned in blocks\\t\"]",
  };
  for (const std::string_view text : texts) {
    ASSERT_TRUE(parse(text));
    for (std::size_t n = 0; n < text.size(); ++n) {
      const auto buffer = std::make_unique<char[]>(n == 0 ? 1 : n);
      std::memcpy(buffer.get(), text.data(), n);
      auto got = parse(std::string_view(buffer.get(), n));
      ASSERT_FALSE(got) << "prefix of " << n << " bytes was accepted";
      EXPECT_EQ(got.error().description.rfind("EOF while parsing", 0), 0u) << got.error().message();
      EXPECT_EQ(got.error().column, n);
    }
  }
}

TEST(JsonReader, LimitsNestingTo127Levels) {
  ASSERT_TRUE(parse(nested_arrays(MAX_DEPTH)));
  std::string objects;
  for (std::size_t i = 1; i < MAX_DEPTH; ++i) objects += "{\"a\":";
  objects += "[]" + std::string(MAX_DEPTH - 1, '}');
  ASSERT_TRUE(parse(objects));

  struct Case {
    std::string text;
    std::string_view description;
    std::size_t column;
  };
  constexpr std::string_view TOO_DEEP = "recursion limit exceeded";
  const Case cases[] = {
      {nested_arrays(MAX_DEPTH + 1), TOO_DEEP, MAX_DEPTH + 1},
      {"{\"a\":" + objects + "}", TOO_DEEP, 5 * MAX_DEPTH + 1},
      {std::string(100'000, '['), TOO_DEEP, MAX_DEPTH + 1},  // would exhaust an unchecked stack
      {std::string(100'000, '{'), "key must be a string", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    auto got = parse(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().description, c.description);
    EXPECT_EQ(got.error().column, c.column);
  }
}

TEST(JsonReader, RepeatedNameKeepsFirstPositionAndLastValue) {
  // Small objects, and objects that grow past the size where lookups switch to an index,
  // with the repeat before and after that point.
  std::string wide = "{";
  Object wide_want;
  for (int i = 0; i < 40; ++i) {
    std::string key = "k";
    key += std::to_string(i % 25);
    if (i > 0) wide += ',';
    wide += '"';
    wide += key;
    wide += "\":";
    wide += std::to_string(i);
    wide_want.set(key, Value(i));
  }
  wide += "}";
  struct Case {
    std::string text;
    Object want;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2,"a":3})", object_of({{"a", Value(3u)}, {"b", Value(2u)}})},
      {R"({"a":1,"a":[2],"a":{"x":null}})", object_of({{"a", Value(object_of({{"x", Value()}}))}})},
      {R"({"a":{"x":1,"x":2},"a\u0000":0,"a":{"y":3}})",
       object_of(
           {{"a", Value(object_of({{"y", Value(3u)}}))}, {std::string("a\0", 2), Value(0u)}})},
      {wide, wide_want},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse(c.text);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got.value().is_object());
    EXPECT_EQ(got.value().as_object(), c.want) << to_compact(got.value());
  }
  // The checked form: 25 distinct keys in first-seen order, the later values winning.
  const auto parsed = parse(wide);
  const Object& read = parsed.value().as_object();
  ASSERT_EQ(read.size(), 25u);
  EXPECT_EQ(read.begin()[3].key, "k3");
  EXPECT_EQ(*read.find("k3"), Value(28u));
  EXPECT_EQ(*read.find("k20"), Value(20u));
}

// Objects of one shape in a row are read the fastest way; every other sequence of sizes
// must come out the same.
TEST(JsonReader, ReadsObjectsOfChangingSizes) {
  const int sizes[] = {5, 5, 1, 0, 12, 40, 3, 33, 33, 2, 16, 15, 17, 0, 5};
  std::string text = "[";
  Array want;
  for (std::size_t n = 0; n < std::size(sizes); ++n) {
    text += n ? ",{" : "{";
    Object o;
    for (int i = 0; i < sizes[n]; ++i) {
      const std::string key = "m" + std::to_string(i);
      text += (i ? ",\"" : "\"") + key + "\":{\"v\":" + std::to_string(i) + "}";
      Object inner;
      inner.set("v", Value(i));
      o.set(key, Value(std::move(inner)));
    }
    text += "}";
    want.push_back(Value(std::move(o)));
  }
  text += "]";
  auto got = parse(text);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got.value(), Value(want));
  for (std::size_t n = 0; n < std::size(sizes); ++n) {
    const Object& o = got.value().as_array()[n].as_object();
    ASSERT_EQ(o.size(), static_cast<std::size_t>(sizes[n]));
    if (sizes[n] > 0) {
      EXPECT_NE(o.find("m" + std::to_string(sizes[n] - 1)), nullptr) << n;
    }
  }
}

// These are quadratic when each new member is compared with all earlier ones; they must
// finish promptly and give the right object.
TEST(JsonReader, ReadsObjectsWithManyMembers) {
  constexpr int MEMBERS = 200'000;
  std::string distinct = "{";
  std::string repeated = "{";
  for (int i = 0; i < MEMBERS; ++i) {
    if (i) {
      distinct += ',';
      repeated += ',';
    }
    distinct += "\"member" + std::to_string(i) + "\":" + std::to_string(i);
    repeated += "\"same\":" + std::to_string(i);
  }
  distinct += '}';
  repeated += '}';

  auto many = parse(distinct);
  ASSERT_TRUE(many) << many.error().message();
  const Object& object = many.value().as_object();
  ASSERT_EQ(object.size(), static_cast<std::size_t>(MEMBERS));
  EXPECT_EQ(object.begin()[MEMBERS / 2].key, "member" + std::to_string(MEMBERS / 2));
  for (const int i : {0, 15, 16, 17, MEMBERS - 1}) {
    const Value* v = object.find("member" + std::to_string(i));
    ASSERT_NE(v, nullptr) << i;
    EXPECT_EQ(*v, Value(i));
  }
  EXPECT_EQ(object.find("member"), nullptr);

  auto one = parse(repeated);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one.value(), Value(object_of({{"same", Value(MEMBERS - 1)}})));
}

TEST(JsonReader, ReadsLargeStringsExactly) {
  // Long runs with an escape or a non-ASCII character now and then, as in a large file
  // embedded in an event.
  std::string text = "\"";
  std::string want;
  for (int i = 0; i < 20'000; ++i) {
    const std::string line = "line " + std::to_string(i) + " of the file, with a tab";
    text += line + "\\t\xc3\xa9\\u00e9\\n";
    want += line + "\t\xc3\xa9\xc3\xa9\n";
  }
  text += "\"";
  auto got = parse(text);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got.value().as_string(), want);
}

TEST(IsValidUtf8, AcceptsWellFormedTextOnly) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ASCII text longer than one block of eight", true},
      {std::string_view("nul \0 inside", 12), true},
      {"\x7f", true},
      {"\xc2\x80 \xdf\xbf", true},                  // first and last two-byte forms
      {"\xe0\xa0\x80 \xef\xbf\xbf", true},          // first and last three-byte forms
      {"\xed\x9f\xbf \xee\x80\x80", true},          // around the surrogates
      {"\xf0\x90\x80\x80 \xf4\x8f\xbf\xbf", true},  // first and last four-byte forms
      {"0123456789abcdef\xe2\x82\xac", true},
      {"\x80", false},
      {"\xbf", false},
      {"\xc0\x80", false},  // overlong NUL
      {"\xc1\xbf", false},
      {"\xc2", false},
      {"\xc2\x41", false},
      {"\xe0\x9f\xbf", false},  // overlong three bytes
      {"\xed\xa0\x80", false},  // U+D800
      {"\xed\xbf\xbf", false},  // U+DFFF
      {"\xe2\x82", false},
      {"\xf0\x8f\xbf\xbf", false},  // overlong four bytes
      {"\xf4\x90\x80\x80", false},  // U+110000
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"0123456789abcdef\xe2\x82", false},
      {"0123456789abcdef\xe9t\xe9", false},  // Latin-1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    // The same bytes after ASCII of every length that shifts them across a block.
    for (std::size_t n = 1; n < 17; ++n) {
      EXPECT_EQ(is_valid_utf8(std::string(n, 'x') + std::string(c.bytes)), c.valid) << n;
    }
  }
}

}  // namespace
}  // namespace velmar_protocol
