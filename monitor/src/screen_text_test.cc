// Columns and escapes: what a terminal shows of a piece of text.
#include "screen_text.h"

#include <gtest/gtest.h>

#include <string>

#include "question.h"
#include "velmar_protocol/json.h"

namespace monitor {
namespace {

constexpr char HEX[] = "0123456789abcdef";

// The escape of a code point of the Basic Multilingual Plane: \u202e.
std::string escape_of(char32_t c) {
  std::string escape = "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) escape += HEX[(c >> shift) & 0xF];
  return escape;
}

// The UTF-8 of such a code point, as a JSON reader makes it of its escape.
std::string utf8(char32_t c) {
  auto parsed = velmar_protocol::parse("\"" + escape_of(c) + "\"");
  return parsed ? parsed.value().as_string() : "(unreadable)";
}

TEST(ScreenText, ColumnsOfCharacters) {
  struct Case {
    char32_t c;
    std::size_t columns;
  };
  const Case cases[] = {
      {U'a', 1},          {U'~', 1},      {U'é', 1},      {U'→', 1},
      {U'…', 1},          {U'\u0301', 0},  // combining acute accent
      {U'\u20DD', 0},                      // combining enclosing circle (Me)
      {U'\uFE0F', 0},                      // variation selector
      {U'\u200B', 0},     {U'\u1160', 0},  // Hangul medial jamo
      {U'中', 2},         {U'あ', 2},     {U'한', 2},     {U'Ａ', 2},
      {U'\u3000', 2},     {U'\u303F', 1}, {U'\uFF61', 1},  // halfwidth ideographic full stop
      {U'😀', 2},          {U'\u231A', 2}, {U'\u2603', 1},  // snowman: text presentation
      {U'\U00020000', 2}, {U'\u1100', 2}, {U'\u115F', 2}, {U'\x07', 6},
      {U'\x1b', 6},       {U'\x7f', 6},   {U'\u0085', 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(char_columns(c.c), c.columns);
  }
  EXPECT_EQ(text_columns("ab中\u0301c"), 5u);
  EXPECT_EQ(text_columns("\xff"), 4u);  // shown as \xff
}

// Every character that can hide or reorder text, and every C1 control, is written as an
// escape; its neighbours and ordinary non-ASCII text stay as they are.
TEST(ScreenText, EscapesEveryCharacterThatHidesOrReordersText) {
  std::vector<char32_t> hidden = {0x200E, 0x200F, 0x061C, 0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF};
  for (char32_t c = 0x80; c <= 0x9F; ++c) hidden.push_back(c);
  for (char32_t c = 0x202A; c <= 0x202E; ++c) hidden.push_back(c);
  for (char32_t c = 0x2066; c <= 0x2069; ++c) hidden.push_back(c);
  for (const char32_t c : hidden) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_TRUE(is_hidden_or_control(c));
    EXPECT_EQ(escape_hidden("rm " + utf8(c) + "x"), "rm " + escape_of(c) + "x");
  }
  EXPECT_EQ(escape_hidden("a\x1b[2Kb\nc\td"), "a\\u001b[2Kb\nc\\u0009d");
  EXPECT_EQ(escape_hidden("a\nb", false), "a\\u000ab");
  EXPECT_EQ(escape_hidden("\x7f"), "\\u007f");
  // Not UTF-8: each stray byte as \xNN, also a lone 0x9b (CSI in an 8-bit terminal).
  EXPECT_EQ(escape_hidden("a\x9b"
                          "2Jb\xc3"),
            "a\\x9b2Jb\\xc3");
  EXPECT_EQ(escape_hidden("\xed\xa0\x80"), "\\xed\\xa0\\x80");  // a surrogate
  // Left as they are: what shows as itself.
  for (const std::string text : {"中文 é → 😀", "e\u0301", "\u00a0\u00ff\u2028x\u206a"}) {
    EXPECT_EQ(escape_hidden(text), text);
  }
}

// wrap() fills each piece to the width in columns: a wide character takes two and never
// straddles two pieces, a combining mark stays with its letter.
TEST(ScreenText, WrapCountsColumns) {
  struct Case {
    std::string text;
    std::size_t width;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"中文字符", 4, {"中文", "字符"}},
      {"a中文", 4, {"a中", "文"}},  // the second wide character does not fit beside
      {"ab中", 3, {"ab", "中"}},    // one column left: the wide character moves on
      {"e\u0301e\u0301e\u0301", 2, {"e\u0301e\u0301", "e\u0301"}},
      {"中", 1, {"中"}},  // a width below 2 still holds one character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(wrap(c.text, c.width), c.want);
  }
}

}  // namespace
}  // namespace monitor
