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
      {R"({"n": [0, -0, 1.5, 1e3, 2E-2, -12.50, 18446744073709551615, -9223372036854775808]})",
       nullptr},
      {R"({"n": 0.1, "m": 1.7976931348623157e308, "s": 5e-324})", nullptr},
      {R"({"a": 1, "a": 1})", "repeated"},
      {R"({"a": 1, "\u0061": 2})", "repeated"},  // the same name, spelled otherwise
      {R"({"x": {"k": 1, "k": 2}})", "line 1 column 16"},
      {R"({"n": 18446744073709551616})", "cannot be kept exactly"},
      {R"({"n": -9223372036854775809})", "cannot be kept exactly"},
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
