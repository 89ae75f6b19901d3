// The tree-free compact path against parse() + write_compact(), out of place and in place.
#include "velmar_protocol/compact_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testing/testdata_files.h"
#include "testing/trim_reference.h"
#include "velmar_protocol/json.h"

namespace velmar_protocol {
namespace {

using testing_support::read_file;

// The options the hook relay uses.
constexpr std::string_view WATCHED[] = {"hook_event_name", "hookEventName", "cursor_version",
                                        "workspaceRoot"};
constexpr std::string_view TOOL_INPUT[] = {"tool_input"};
constexpr std::string_view TOOL_RESPONSE[] = {"tool_response"};
constexpr std::string_view TOOL_CALL_ARGS[] = {"toolCall", "args"};
constexpr std::span<const std::string_view> RELAY_PATHS[] = {TOOL_INPUT, TOOL_RESPONSE,
                                                             TOOL_CALL_ARGS};

CompactOptions relay_options(std::size_t limit = 4096) {
  CompactOptions options;
  options.watched = WATCHED;
  options.trim_paths = RELAY_PATHS;
  options.string_limit = limit;
  return options;
}

using testing_support::tree_trimmed;

std::string write_out_of_place(std::string_view text, const CompactScan& scan,
                               const CompactOptions& options, bool trimmed, std::size_t size) {
  std::string out(size + COMPACT_SLACK, '\xAA');
  char* end = write_compact_text(text, scan, options, trimmed, out.data());
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

// Writes over the text itself, from lag + COMPACT_SLACK bytes before it.
std::string write_in_place(std::string_view text, const CompactScan& scan,
                           const CompactOptions& options, bool trimmed) {
  const std::size_t front = scan.lag + COMPACT_SLACK;
  std::string buffer(front, '\xAA');
  buffer.append(text);
  const std::string_view moved(buffer.data() + front, text.size());
  char* end = write_compact_text(moved, scan, options, trimmed, buffer.data());
  return buffer.substr(0, static_cast<std::size_t>(end - buffer.data()));
}

// Checks every property of the compact path for one text; returns its scan.
CompactScan check_text(std::string_view text, const CompactOptions& options) {
  const CompactScan scan = scan_compact(text, options);
  auto value = parse(text);
  EXPECT_EQ(scan.valid, bool(value)) << (value ? "" : value.error().message());
  if (!scan.valid || !value) return scan;
  if (scan.repeated_names) return scan;
  const std::string expected = to_compact(value.value());
  EXPECT_EQ(scan.compact_bytes, expected.size());
  EXPECT_EQ(scan.is_object, value.value().is_object());
  EXPECT_EQ(write_out_of_place(text, scan, options, false, scan.compact_bytes), expected);
  EXPECT_EQ(write_in_place(text, scan, options, false), expected);
  // The write token by token gives the same where the scan allows a shorter way.
  CompactScan walked = scan;
  walked.changes = CompactChanges::tokens;
  EXPECT_EQ(write_in_place(text, walked, options, false), expected);
  const std::string trimmed = tree_trimmed(value.value(), options);
  EXPECT_EQ(scan.trimmed_bytes, trimmed.size());
  EXPECT_EQ(write_out_of_place(text, scan, options, true, scan.trimmed_bytes), trimmed);
  EXPECT_EQ(write_in_place(text, scan, options, true), trimmed);
  return scan;
}

TEST(CompactText, MatchesTheTreeOnTheConformanceCorpusAndTheEvents) {
  std::vector<std::filesystem::path> files =
      testing_support::json_files(testing_support::ROOT / "json-conformance");
  const std::vector<std::filesystem::path> events =
      testing_support::json_files(testing_support::ROOT / "events");
  ASSERT_FALSE(files.empty());
  ASSERT_FALSE(events.empty());
  files.insert(files.end(), events.begin(), events.end());
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    const std::string text = read_file(path);
    check_text(text, relay_options());
    // A small limit makes the trimming bite on the events' tool input.
    check_text(text, relay_options(8));
  }
}

TEST(CompactText, NumbersThatChangeLength) {
  const std::string_view cases[] = {
      "1e2",
      "-0",
      "1E+2",
      "0.1e1",
      "1.50",
      "-0.0",
      "0.0",
      "100.0",
      "1e15",
      "1e16",
      "1e-7",
      "0.00001",
      "0.000001",
      "123456789012345.0",
      "1234567890123456.0",
      "9999999999999999.0",
      "0.1234567890123456",
      "12345678901234.5",
      "1.7976931348623157e308",
      "5e-324",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "1e-400",
      "12.75",
      "0.0421",
      "-12.5e0",
      "2.50e1",
  };
  std::string array = "[";
  for (const std::string_view c : cases) {
    SCOPED_TRACE(c);
    check_text(c, relay_options());
    check_text(std::string("[") + std::string(c) + "]", relay_options());
    array += std::string(c) + ",";
  }
  array.back() = ']';
  check_text(array, relay_options());
  // Many numbers that grow, one after another: the write gets far ahead of the reading.
  std::string growing = "[";
  for (int i = 0; i < 300; ++i) growing += i % 2 == 0 ? "1e2," : "-0,";
  growing += "1E+2]";
  const CompactScan scan = check_text(growing, relay_options());
  EXPECT_GT(scan.lag, 300u);
}

TEST(CompactText, EscapesThatShrinkOrAreRewritten) {
  const std::string_view cases[] = {
      R"("\u0041")",
      R"("\/")",
      R"("\u00e9")",
      R"("\ud83d\ude00")",
      R"("\u001F")",
      R"("\u000a\u0022\u005c")",
      R"("a\tb\n\r\f\b")",
      R"("plain text longer than sixteen bytes \u0041")",
      R"({"\u0061\u00e9":"x\/y"})",
      "\"\xC3\xA9\xF0\x9F\x98\x80 utf-8 as is\"",
  };
  for (const std::string_view c : cases) {
    SCOPED_TRACE(c);
    const CompactScan scan = check_text(c, relay_options());
    EXPECT_TRUE(scan.valid);
  }
}

// Strings are taken whole blocks of 16 bytes at a time where they can be, and byte by byte from
// whatever a block leaves. Each piece, valid or not, at every position within a block, after
// plain or multi-byte text, with the string ending at every distance from the text's end and
// well before it:
// the verdict, sizes and bytes are those of the reader and the value writer, and the decoded
// size decides the trim as the tree's does.
TEST(CompactText, StringsAcrossBlocks) {
  const std::string_view pieces[] = {
      // Escapes the compact form keeps, in runs that cross a block's end.
      R"(\")", R"(\\)", R"(\n)", R"(\\\")", R"(\\\\\\\\\\\\\\\\)", R"(\\\\\\\\\\\\\\\\\")",
      R"(\t\t\t\t\t\t\t\t\t)",
      // Escapes it rewrites.
      R"(\u00e9)", R"(\/)", R"(\ud83d\ude00)", R"(\u0041\n\u001f)",
      // Well-formed UTF-8, each lead's second-byte limits included.
      "\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC", "\xE0\xA0\x80", "\xE0\xBF\xBF", "\xED\x80\x80",
      "\xED\x9F\xBF", "\xF0\x90\x80\x80", "\xF0\x9F\x98\x80", "\xF4\x80\x80\x80",
      "\xF4\x8F\xBF\xBF",
      // Malformed: overlong, surrogate, past U+10FFFF, stray or missing continuation bytes,
      // bytes never allowed, a lead cut short (by the closing quote when nothing follows it) or
      // by an escape.
      "\xE0\x9F\xBF", "\xED\xA0\x80", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xC0\x80",
      "\xC1\xBF", "\xF5\x80\x80\x80", "\xFF", "\x80", "\xC3\xA9\xA9", "\xC3", "\xE6\x97",
      "\xF0\x9F\x98", "\xC3\\n", "\xE6\x41\x41",
      // Other faults: control characters, bad escapes, a lone surrogate, a backslash at the end.
      "\x01", "\x1F", "\\\x0A", R"(\x)", R"(\u12)", R"(\ud800)", R"(\\\)"};
  const std::string_view fillers[] = {"x", "\xC3\xA9", "\xF0\x9F\x98\x80"};
  for (const std::string_view piece : pieces) {
    for (const std::string_view filler : fillers) {
      for (int before = 0; before <= 20; ++before) {
        for (const int after : {0, 1, 5, 14, 15, 16, 17, 40}) {
          std::string content;
          for (int i = 0; i < before; ++i) content += filler;
          content += piece;
          content.append(static_cast<std::size_t>(after), 'y');
          const std::string root = "\"" + content + "\"";
          SCOPED_TRACE(root);
          check_text(root, relay_options());
          const std::string member =
              R"({"tool_input":")" + content + R"(","more":"text after the string"})";
          const CompactScan scan = check_text(member, relay_options());
          if (!scan.valid) continue;
          // Trimmed at exactly its decoded size and one byte under.
          const std::size_t decoded = parse(member).value().find("tool_input")->as_string().size();
          check_text(member, relay_options(decoded));
          check_text(member, relay_options(decoded - 1));
        }
      }
    }
  }
}

TEST(CompactText, RepeatedNames) {
  struct Case {
    std::string_view text;
    bool repeated;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", false},
      {R"({"a":1,"a":2})", true},
      {R"({"a":1,"\u0061":2})", true},
      {R"({"x":{"y":[{"k":1,"k":2}]}})", true},
      {R"({"x":{"k":1},"y":{"k":1}})", false},
      {R"([{"k":1},{"k":2}])", false},
      {R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"a":11})", true},
      {R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"\u006a":11})", true},
      {R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":11})", false},
      {R"({"ab":1,"a":{"b":2}})", false},
      // Sibling objects at one level share its index: the second must not see the first's.
      {R"([{"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10},)"
       R"({"j":1,"i":2,"h":3,"g":4,"f":5,"e":6,"d":7,"c":8,"b":9,"a":10}])",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(check_text(c.text, relay_options()).repeated_names, c.repeated);
  }
  // A name repeated after the index has grown several times.
  std::string grown = "{";
  for (int i = 0; i < 300; ++i) grown += "\"k" + std::to_string(i) + "\":1,";
  EXPECT_FALSE(check_text(grown + "\"k300\":1}", relay_options()).repeated_names);
  EXPECT_TRUE(check_text(grown + "\"k7\":1}", relay_options()).repeated_names);
}

TEST(CompactText, LargeObjectsStayLinear) {
  std::string distinct = "{";
  std::string same = "{";
  for (int i = 0; i < 200'000; ++i) {
    distinct += "\"k" + std::to_string(i) + "\":1,";
    same += "\"k\":1,";
  }
  distinct.back() = '}';
  same.back() = '}';
  const CompactScan a = check_text(distinct, relay_options());
  EXPECT_TRUE(a.valid);
  EXPECT_FALSE(a.repeated_names);
  const CompactScan b = check_text(same, relay_options());
  EXPECT_TRUE(b.valid);
  EXPECT_TRUE(b.repeated_names);
}

TEST(CompactText, WatchedMembers) {
  struct Case {
    std::string_view text;
    std::vector<std::optional<std::optional<std::string>>>
        expected;  // absent / non-string / string
  };
  using O = std::optional<std::string>;
  const Case cases[] = {
      {R"({"hook_event_name":"PreToolUse","cursor_version":1})",
       {O("PreToolUse"), std::nullopt, O(std::nullopt), std::nullopt}},
      {R"({"hook\u0045vent\u004eame":"a\u00e9\n","workspaceRoot":["/x"]})",
       {std::nullopt, O("a\xC3\xA9\n"), std::nullopt, O(std::nullopt)}},
      {R"({"x":{"hook_event_name":"deep"},"hookEventName":null})",
       {std::nullopt, O(std::nullopt), std::nullopt, std::nullopt}},
      {R"([{"hook_event_name":"in an array"}])",
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {R"("hook_event_name")", {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const CompactScan scan = check_text(c.text, relay_options());
    ASSERT_EQ(scan.watched.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      SCOPED_TRACE(WATCHED[i]);
      EXPECT_EQ(scan.watched[i].present, c.expected[i].has_value());
      if (c.expected[i]) {
        EXPECT_EQ(scan.watched[i].string_value, *c.expected[i]);
      }
    }
  }
}

TEST(CompactText, AWatchedMemberNamedTwiceIsReportedWithItsLastValue) {
  const CompactScan twice =
      check_text(R"({"hook_event_name":"a","x":1,"hook\u005fevent_name":2})", relay_options());
  EXPECT_TRUE(twice.watched[0].present);
  EXPECT_TRUE(twice.watched[0].repeated);
  EXPECT_EQ(twice.watched[0].string_value, std::nullopt);
  // Only the top level counts.
  const CompactScan once = check_text(
      R"({"x":{"hook_event_name":1,"hook_event_name":2},"hook_event_name":"b"})", relay_options());
  EXPECT_TRUE(once.watched[0].present);
  EXPECT_FALSE(once.watched[0].repeated);
  EXPECT_EQ(once.watched[0].string_value, "b");
}

TEST(CompactText, TrimmingFollowsThePaths) {
  // Limit 4: "abcd" stays, "abcde" goes; escapes count by their decoded bytes.
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {R"({"tool_input":"abcde","other":"abcde"})", R"({"tool_input":"","other":"abcde"})"},
      {R"({"tool_input":"abcd"})", R"({"tool_input":"abcd"})"},
      {R"({"tool_input":"\u0061\u0062\u0063\u0064"})", R"({"tool_input":"abcd"})"},
      {R"({"tool_input":"\u00e9\u00e9\u00e9"})", R"({"tool_input":""})"},
      {R"({"tool_input":"\u00e9\u00e9"})", "{\"tool_input\":\"\xC3\xA9\xC3\xA9\"}"},
      {R"({"tool_input":"\n\n\n\n"})", R"({"tool_input":"\n\n\n\n"})"},
      {R"({"tool_input":"\n\n\n\n\n"})", R"({"tool_input":""})"},
      {R"({"tool_response":{"a":["abcde",{"b":"abcdef"}],"abcdefgh":1}})",
       R"({"tool_response":{"a":["",{"b":""}],"abcdefgh":1}})"},
      {R"({"toolCall":{"args":{"x":"abcde"},"name":"abcde"}})",
       R"({"toolCall":{"args":{"x":""},"name":"abcde"}})"},
      {R"({"toolCall":[{"args":"abcde"}]})", R"({"toolCall":[{"args":"abcde"}]})"},
      {R"({"toolCall":"abcdefg"})", R"({"toolCall":"abcdefg"})"},
      {R"({"tool\u005finput":{"deep":[["abcde"]]}})", R"({"tool_input":{"deep":[[""]]}})"},
      {R"({"x":{"tool_input":"abcde"}})", R"({"x":{"tool_input":"abcde"}})"},
      {R"([{"tool_input":"abcde"}])", R"([{"tool_input":"abcde"}])"},
      {R"({"tool_input":1e2,"tool_response":[true,null,"abcde"]})",
       R"({"tool_input":100.0,"tool_response":[true,null,""]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const CompactOptions options = relay_options(4);
    const CompactScan scan = check_text(c.text, options);
    ASSERT_TRUE(scan.valid);
    EXPECT_EQ(write_out_of_place(c.text, scan, options, true, scan.trimmed_bytes), c.trimmed);
  }
}

TEST(CompactText, AnEmptyPathTrimsTheWholeObject) {
  const std::span<const std::string_view> whole[] = {{}};
  CompactOptions options;
  options.trim_paths = whole;
  options.string_limit = 2;
  const CompactScan scan = check_text(R"({"a":"abc","b":["xyz","x"]})", options);
  EXPECT_EQ(
      write_out_of_place(R"({"a":"abc","b":["xyz","x"]})", scan, options, true, scan.trimmed_bytes),
      R"({"a":"","b":["","x"]})");
  check_text(R"(["abc"])", options);
}

// Where the compact form differs from the text decides how it is written; a text said to
// need less than it does would be sent with its space or its numbers as they were.
TEST(CompactText, SaysWhereTheFormDiffersFromTheText) {
  struct Case {
    std::string_view text;
    CompactChanges changes;
  };
  const Case cases[] = {
      {R"({"a":[1,-2,0.5,true,null],"b":"x\"\\\n\t"})", CompactChanges::none},
      {" \n{\"a\":1}\r\n\t ", CompactChanges::none},  // around the value only
      {"\"\"", CompactChanges::none},
      {R"(["caf\u00e9"])", CompactChanges::escapes},
      {R"(["a\/b"])", CompactChanges::escapes},
      {R"({"\u0041":1})", CompactChanges::escapes},  // in a name
      {R"(["\u001f\ud83d\ude00"])", CompactChanges::escapes},
      {R"({"a": 1})", CompactChanges::tokens},
      {"[1,\n2]", CompactChanges::tokens},
      {R"([1 ])", CompactChanges::tokens},
      {R"(["\u00e9",1e2])", CompactChanges::tokens},
      {R"([1.50])", CompactChanges::tokens},
      {R"([-0])", CompactChanges::tokens},
      {R"([0.30000000000000004,1e-7])", CompactChanges::none},  // converted, as they stand
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const CompactScan scan = check_text(c.text, relay_options());
    ASSERT_TRUE(scan.valid);
    EXPECT_EQ(scan.changes, c.changes);
  }
}

// A text that differs from its compact form only at escapes is copied 16 bytes at a time:
// runs of kept escapes and escapes written another way, at every place around a block's
// end and the text's end.
TEST(CompactText, EscapesAcrossBlocksWhenOnlyEscapesChange) {
  const std::string_view pieces[] = {R"(\\)",   R"(\\\\)",         R"(\")",
                                     R"(\n\t)", R"(\/)",           R"(\u00e9)",
                                     R"(\\\/)", R"(\ud83d\ude00)", R"(\u0041\\)"};
  for (const std::string_view piece : pieces) {
    for (std::size_t before = 0; before <= 32; ++before) {
      for (std::size_t after = 0; after <= 18; after += 3) {
        const std::string text = R"(["\/)" + std::string(before, 'a') + std::string(piece) +
                                 std::string(after, 'b') + R"("])";
        SCOPED_TRACE(text);
        const CompactScan scan = check_text(text, relay_options());
        ASSERT_TRUE(scan.valid);
        EXPECT_EQ(scan.changes, CompactChanges::escapes);
      }
    }
  }
}

TEST(CompactText, RefusesWhatTheReaderRefuses) {
  std::string deep(MAX_DEPTH, '[');
  deep += std::string(MAX_DEPTH, ']');
  std::string too_deep = "[" + deep + "]";
  const std::string cases[] = {
      deep,
      too_deep,
      "",
      " ",
      "\xEF\xBB\xBF{}",
      "{} x",
      "[1,]",
      R"({"a":1,})",
      R"({"a" 1})",
      "[01]",
      "[1.]",
      "[-]",
      "1e400",
      "-1e400",
      "[tru]",
      "\"\xC0\x80\"",
      "\"\xED\xA0\x80\"",
      R"("\ud800")",
      R"("\udc00")",
      R"("\x")",
      "\"a\tb\"",
      "\"abc",
      "{\"a\":1",
      "[1 2]",
      "\f1",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    check_text(c, relay_options());
  }
}

}  // namespace
}  // namespace velmar_protocol
