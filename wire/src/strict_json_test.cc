// Strict reading: what the reader lets through but a rewrite would change.
#include "strict_json.h"

#include <gtest/gtest.h>

namespace wire {
namespace {

TEST(StrictParse, RefusesWhatCannotBeWrittenBackAsItWas) {
  struct Case {
    std::string_view text;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"a": 1, "b": {"a": 2}, "c": [{"a": 3}, {"a": 4}]})", nullptr},  // same names apart
      {"  \n", nullptr},  // nothing: an empty object
      {R"({"n": [0, -0.0, 1.5, 1e3, 2E-2, -12.50, 18446744073709551615, -9223372036854775808]})",
       nullptr},
      {R"({"n": 0.1, "m": 1.7976931348623157e308, "s": 5e-324})", nullptr},
      {R"({"a": 1, "a": 1})", "repeated"},
      {R"({"a": 1, "\u0061": 2})", "repeated"},  // the same name, spelled otherwise
      {R"({"x": {"k": 1, "k": 2}})", "line 1 column 16"},
      {R"({"n": 18446744073709551616})", "cannot be kept exactly"},
      {R"({"n": -9223372036854775809})", "cannot be kept exactly"},
      {R"({"n": 100000000000000000000})", "would come back as 1e+20"},
      {R"({"n": -0})", "would come back as -0.0"},
      {R"({"n": 3.14159265358979323846})", "cannot be kept exactly"},
      {R"({"n": 1e400})", nullptr},  // refused by the reader or here: either way refused
      {R"({"n": 1e-400})", "cannot be kept exactly"},
      {"[1]", "not an object"},
      {"{} // note", "not strict JSON"},
      {R"({"a": [1,],})", "not strict JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = strict_parse(c.text);
    if (c.text == R"({"n": 1e400})") {
      EXPECT_FALSE(parsed);
      continue;
    }
    if (c.error == nullptr) {
      EXPECT_TRUE(parsed) << parsed.error();
      continue;
    }
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().find(c.error), std::string::npos) << parsed.error();
  }
}

TEST(StrictParse, NumbersComeBackAsWrittenOrAreRefused) {
  // Each number as the file's writer gives it back: the same value, of the same kind (an
  // integer stays one); nullptr where the file is refused instead.
  struct Case {
    std::string_view number;
    const char* written;
  };
  const Case cases[] = {
      {"600", "600"},
      {"-7", "-7"},
      {"0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1.5", "1.5"},
      {"1.50", "1.5"},
      {"1e3", "1000.0"},
      {"-0.0", "-0.0"},
      {"-0e5", "-0.0"},
      {"100000000000000000000", nullptr},
      {"18446744073709551616", nullptr},
      {"-9223372036854775809", nullptr},
      {"-0", nullptr},
      {"0.1000000000000000055511151231257827", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    auto parsed = strict_parse("{\"n\": " + std::string(c.number) + "}");
    if (c.written == nullptr) {
      ASSERT_FALSE(parsed);
      EXPECT_NE(parsed.error().find("line 1 column 7"), std::string::npos) << parsed.error();
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(velmar_protocol::to_compact(*parsed.value().find("n")), c.written);
  }
}

TEST(SameNumber, ComparesDecimalValuesNotSpellings) {
  EXPECT_TRUE(same_number("1.50", "1.5"));
  EXPECT_TRUE(same_number("1e3", "1000.0"));
  EXPECT_TRUE(same_number("-0", "0"));
  EXPECT_TRUE(same_number("120e-1", "12"));
  EXPECT_FALSE(same_number("0.30000000000000001", "0.3"));
  EXPECT_FALSE(same_number("-1", "1"));
}

}  // namespace
}  // namespace wire
