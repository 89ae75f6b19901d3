// The completeness of a JSON text read piece by piece.
#include "velmar_protocol/json_completeness.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace velmar_protocol {
namespace {

TEST(JsonCompleteness, TellsACompleteValueFollowedOnlyByWhitespace) {
  struct Case {
    std::string_view input;
    bool complete;
  };
  const Case cases[] = {
      {"{}", true},
      {" \t\r\n{}\n \t\r", true},
      {R"({"a":[1,{"b":"]}"}],"c":"{["})", true},
      {R"([[[]],[]])", true},
      {R"("text")", true},
      {R"("a\"b")", true},
      {R"("a\\")", true},
      {R"({"k":"a\\\"}"})", true},
      {R"("a\\\")", false},  // the last quote is escaped: the string goes on
      {R"({"k":"}")", false},
      {"", false},
      {"  \n", false},
      {"{", false},
      {"[[]", false},
      {"{}x", false},
      {"{} {}", false},
      {"\"a\" \"b\"", false},
      {"{}\f", false},  // form feed is not JSON whitespace
      // Numbers and literals can only end with the input.
      {"123", false},
      {"true", false},
      {"null ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    CompletenessScanner whole;
    whole.feed(c.input);
    EXPECT_EQ(whole.complete(), c.complete);
    // Fed one byte at a time, the answer after the last byte is the same.
    CompletenessScanner bytewise;
    for (char ch : c.input) bytewise.feed(std::string_view(&ch, 1));
    EXPECT_EQ(bytewise.complete(), c.complete);
  }
}

// Where a text first proves hopeless: the byte at `at`, fed whole or byte by byte, and
// never before it; npos: never.
TEST(JsonCompleteness, TellsTheFirstByteThatNoJsonTextCanHold) {
  constexpr std::size_t NEVER = std::string_view::npos;
  struct Case {
    const char* what;
    std::string input;
    std::size_t at;
  };
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  const Case cases[] = {
      // Prefixes of valid texts, and what only the reader checks.
      {"a valid text", R"( {"a":[1,-0.5e+3,0,1E9,true,false,null,{}],"b":"\u00e9\n\/"} )", NEVER},
      {"127 levels", deep, NEVER},
      {"a number cut short", "[-", NEVER},
      {"an exponent cut short", "1e+", NEVER},
      {"a literal cut short", "{\"a\":fal", NEVER},
      {"an escape cut short", "\"\\u00", NEVER},
      {"bytes that are not UTF-8, DEL", "\"\xff\xc0\x7f\"", NEVER},
      {"the neighbours of '\"', '\\' and the control characters, past a long run",
       "\"" + std::string(20, 'a') + " !#[]\x7f\x80\xa2\xdc\xff" + std::string(20, 'a') + "\"",
       NEVER},
      {"a lone surrogate", R"("\ud800")", NEVER},
      {"a number at the top, then space", "12 \n", NEVER},
      // The first byte.
      {"NUL", std::string(4, '\0'), 0},
      {"a byte-order mark", "\xEF\xBB\xBF{}", 0},
      {"a closing bracket", "]", 0},
      {"form feed", "\f{}", 0},
      // Between tokens.
      {"no colon", R"({"a" 1})", 5},
      {"no comma between members", R"({"a":1 "b":2})", 7},
      {"a name that is no string", "{1:2}", 1},
      {"a trailing comma in an array", "[1,]", 3},
      {"a trailing comma in an object", R"({"a":1,})", 7},
      {"a bracket that does not match", "[[1]}", 4},
      {"an object closed as an array", "{]", 1},
      {"NUL between members", std::string("{\"a\":1,\0", 8), 7},
      // After a complete value.
      {"a second object", "{}{}", 2},
      {"a word after the value", "{} x", 3},
      {"a second number", "1 2", 2},
      {"a second string", "\"a\"\"b\"", 3},
      // In numbers and literals.
      {"a digit after a leading zero", "01", 1},
      {"a minus without digits", "-a", 1},
      {"a point without digits", "[1.e5]", 3},
      {"an exponent without digits", "1e+x", 3},
      {"a literal misspelt", "[tru e]", 4},
      {"a literal run on", "nullx", 4},
      // In strings.
      {"a control character", "{\"a\":\"x\x01\"}", 7},
      {"a control character past a long plain run", "\"" + std::string(20, 'a') + "\x1f", 21},
      {"an unknown escape", R"(["\x"])", 3},
      {"a \\u escape without four hex digits", R"("\u12G4")", 5},
      // Nesting.
      {"128 levels", std::string(128, '['), 127},
      {"128 levels of objects",
       [] {
         std::string t;
         for (int i = 0; i < 128; ++i) t += "{\"a\":";
         return t;
       }(),
       127 * 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompletenessScanner whole;
    whole.feed(c.input);
    EXPECT_EQ(whole.hopeless(), c.at != NEVER);
    CompletenessScanner bytewise;
    for (std::size_t i = 0; i < c.input.size(); ++i) {
      bytewise.feed(std::string_view(&c.input[i], 1));
      if (bytewise.hopeless()) {
        EXPECT_EQ(i, c.at);
        break;
      }
    }
    EXPECT_EQ(bytewise.hopeless(), c.at != NEVER);
    if (bytewise.hopeless()) {
      EXPECT_FALSE(bytewise.complete());
      bytewise.feed(" {}");
      EXPECT_TRUE(bytewise.hopeless()) << "hopeless is final";
    }
  }
}

TEST(JsonCompleteness, NeverCompleteAgainOnceSomethingFollowsTheValue) {
  CompletenessScanner scanner;
  scanner.feed("{}");
  EXPECT_TRUE(scanner.complete());
  scanner.feed(" ");
  EXPECT_TRUE(scanner.complete());
  scanner.feed("]");
  EXPECT_FALSE(scanner.complete());
  scanner.feed(" {}");
  EXPECT_FALSE(scanner.complete());
}

}  // namespace
}  // namespace velmar_protocol
