// Tests for the request line, written straight from the event's text (in place over the
// input where its room allows): byte for byte the request encoded from the event's value,
// with its repeated names folded, the name appended and the trim rule applied, as an
// independent reference works them out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "request_line.h"
#include "testing/json_text.h"
#include "testing/relay_line.h"
#include "testing/trim_reference.h"

namespace relay {
namespace {

using testing_support::carried_event;
using testing_support::json;
using testing_support::written_request_line;
using velmar_protocol::Array;
using velmar_protocol::MAX_FRAME_BYTES;
using velmar_protocol::Object;
using velmar_protocol::RelayRequest;
using velmar_protocol::Value;

// The envelope shared by both sides of the comparisons. Its encoded head counts towards the frame
// limit and towards the room needed in front of the input, so env_value lets a test lengthen the
// head at will.
RelayRequest envelope(std::string env_value = "iTerm.app") {
  RelayRequest request;
  request.app = "claude";
  request.ppids = {812, 1};
  request.parent_names = {"zsh", "launchd"};
  request.env = {{"TERM_PROGRAM", std::move(env_value)}};
  return request;
}

// For the expected side only: encode() takes the event from hook, whereas write_request_line
// ignores that member and takes the event from its text.
RelayRequest request_with(Value hook) {
  RelayRequest request = envelope();
  request.hook = std::move(hook);
  return request;
}

// Members are set in the order given, and that order matters because lines are compared byte for
// byte.
Value object(std::vector<std::pair<std::string, Value>> members) {
  Object o;
  for (auto& [key, value] : members) o.set(key, std::move(value));
  return Value(std::move(o));
}

// Repeats units of several bytes, such as an escape or a two-byte character, which the string
// constructor that fills with one char cannot do. Zero times gives an empty string.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string s;
  s.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) s += unit;
  return s;
}

// The line worked out on the value: read (which folds repeated names), the name appended
// to an object that names no event, encoded; over the frame limit, encoded again with the
// long strings emptied at the three paths. Nothing when still too long.
std::optional<std::string> reference_line(std::string_view text, RelayRequest request,
                                          std::optional<std::string_view> name) {
  request.hook = json(text);
  Value& hook = request.hook;
  // The same conditions as name_to_append, asked of the value instead of the scan. They are asked
  // after reading, so repeated names are already folded, and a member that is present with a null
  // value still counts as naming the event.
  if (name && velmar_protocol::is_valid_utf8(*name) && hook.is_object() &&
      !hook.find("hook_event_name") && !hook.find("hookEventName")) {
    hook.as_object().set("hook_event_name", Value(*name));
  }
  std::string line = velmar_protocol::encode(request);
  // The whole line is measured, with envelope, appended name and tail, and a line of exactly
  // MAX_FRAME_BYTES is left untrimmed.
  if (line.size() > MAX_FRAME_BYTES) {
    // The paths and the limit are the relay's own constants, so a change to them moves both sides
    // together. The later tests that spell out 4096 and the member names are what pin their
    // values.
    const velmar_protocol::CompactOptions options{{}, TRIM_PATHS, STRING_LIMIT_BYTES};
    hook = json(testing_support::tree_trimmed(std::move(hook), options));
    line = velmar_protocol::encode(request);
  }
  if (line.size() > MAX_FRAME_BYTES) return std::nullopt;
  return line;
}

// Writes a value's line with the standard envelope and no name to append. Nothing comes back when
// the line is too long even after trimming.
std::optional<std::string> line_of(const Value& hook) {
  auto written = written_request_line(velmar_protocol::to_compact(hook), envelope(), std::nullopt);
  if (!written) return std::nullopt;
  return written->line;
}

// Each case is worked out twice, from the text by the relay's writer and from the value by
// reference_line, and the two lines must agree in every byte.
TEST(RequestLine, MatchesTheLineEncodedFromTheValue) {
  // As long as the frame limit by itself, so an event carrying it is over the limit whatever the
  // envelope adds.
  const std::string bulk(MAX_FRAME_BYTES, 'b');
  // At 5,000 bytes it is over the 4,096-byte string limit but far from filling a frame: trimming
  // empties it inside a target and must leave it alone elsewhere.
  const std::string kept(5000, 'k');
  // Three of these come to at least MAX_FRAME_BYTES + 28 after the rounding down, so together they
  // pass the limit, while any two stay well below it.
  const std::string third(MAX_FRAME_BYTES / 3 + 10, 'c');
  struct Case {
    const char* what;
    std::string event;
    std::optional<std::string_view> name;
    bool sent;
    // Whether the line is expected over the bytes read. That needs an unfolded event, a head plus
    // lag that fits in FRONT_ROOM, and enough room after the input if the line ends past it.
    bool in_place = true;
  };
  const Case cases[] = {
      {"whitespace, escapes and numbers rewritten",
       " {\"a\" : [1, -0, 1e2, 1.50, 0.1e1, \"\\u0041\\/\\u00e9\\ud83d\\ude00\"] ,\n\"b\":{}}\t",
       "PreToolUse", true},
      {"many numbers that grow when rewritten", "{\"n\":[" + repeat("1e2,", 20000) + "1E+2]}",
       std::nullopt, true, false},
      {"the name appended to an empty object", "{}", "Stop", true},
      {"a name that needs escapes", "{\"a\":1}", "a \"quoted\"\n é", true},
      {"an event that names itself", R"({"hookEventName":"x"})", "Stop", true},
      {"not an object", "[1,2]", "Stop", true},
      {"a lone string", "\"just text\"", "Stop", true},
      {"a long tool_input within the limit", "{\"tool_input\":\"" + kept + "\"}", "Pre", true},
      {"a long tool_input over the limit, emptied",
       "{\"tool_input\":\"" + bulk + "\",\"prompt\":\"" + kept + "\"}", "PreToolUse", true},
      {"the three targets together",
       "{\"tool_input\":{\"a\":\"" + third + "\"},\"tool_response\":\"" + third +
           "\",\"toolCall\":{\"args\":[\"" + third + "\"],\"name\":\"" + kept + "\"}}",
       std::nullopt, true},
      {"escaped bulk counted by its decoded size",
       "{\"tool_response\":[\"" + repeat("\\u00e9", MAX_FRAME_BYTES / 6) + "\",\"" +
           repeat("\\u00e9", 2048) + "\"]}",
       "PostToolUse", true},
      {"a long string elsewhere: nothing to send",
       "{\"tool_input\":\"" + kept + "\",\"transcript\":\"" + bulk + "\"}", "Pre", false},
      // Events that repeat a name are folded first, then written as any other (into a
      // buffer of their own: the folded text has no room in front).
      {"repeats fold to the first position and the last value, nested ones too",
       R"({"x":1,"y":{"z":1,"z":[2],"w":0},"x":"\u0032","tool_input":"1e2"})", "Stop", true, false},
      {"a repeated event name: the last one counts",
       R"({"hook_event_name":"a","hook_event_name":"b"})", "Stop", true, false},
      {"a repeated name in an array's object", R"([{"a":1,"a":2},{"a":3}])", "Stop", true, false},
      {"repeats in an event over the limit: folded, then trimmed",
       "{\"tool_input\":\"x\",\"tool_input\":\"" + bulk + "\",\"prompt\":\"" + kept + "\"}",
       "PreToolUse", true, false},
      {"a repeated long string elsewhere: nothing to send",
       "{\"transcript\":1,\"transcript\":\"" + bulk + "\"}", "Pre", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<std::string> want = reference_line(c.event, envelope(), c.name);
    const auto got = written_request_line(c.event, envelope(), c.name);
    // Both sides are checked against the stated outcome and not just against each other, so a case
    // where both wrongly send nothing still fails.
    ASSERT_EQ(got.has_value(), c.sent);
    ASSERT_EQ(want.has_value(), c.sent);
    // A case that is not sent has no line to compare, and its in_place value is never looked at.
    if (!got) continue;
    EXPECT_EQ(got->in_place, c.in_place);
    // Compared as a bool because these lines can be as long as a frame: a failure prints the first
    // 300 bytes of each instead of both in full.
    EXPECT_TRUE(got->line == *want) << got->line.substr(0, 300) << "\n" << want->substr(0, 300);
  }
}

// Checks facts_of on scans made by measure_event, the way the relay gets them. Only members of the
// outermost object may count, and names are matched after their escapes are decoded.
TEST(RequestLine, TheScanTellsTheFactsOfTheTopLevelObject) {
  struct Case {
    std::string_view event;
    // Filled in member order: is_object, names_event, names_foreign_host, event_name.
    EventFacts want;
  };
  const Case cases[] = {
      {R"({"hook_event_name":"preToolUse","cursor_version":"1"})",
       {true, true, true, "preToolUse"}},
      {R"({"hook_event_\u006eame":"be\u0066ore","workspaceRoot":null})",
       {true, true, true, "before"}},
      {R"({"hookEventName":"x","hook_event_name":7})", {true, true, false, std::nullopt}},
      {R"({"hookEventName":"x"})", {true, true, false, std::nullopt}},
      {R"({"x":{"hook_event_name":"a","cursor_version":1},"y":["workspaceRoot"]})",
       {true, false, false, std::nullopt}},
      {R"(["hook_event_name","cursor_version"])", {false, false, false, std::nullopt}},
      {R"("hook_event_name")", {false, false, false, std::nullopt}},
      {"{}", {true, false, false, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    const velmar_protocol::CompactScan scan = measure_event(c.event);
    // The facts mean nothing for text that is not valid JSON, so the case stops here if the scan
    // refuses it.
    ASSERT_TRUE(scan.valid);
    EXPECT_TRUE(facts_of(scan) == c.want);
  }
}

// Pins the boundary from both sides: a line of exactly the limit goes out whole, and one byte more
// brings on the trim.
TEST(RequestLine, TrimsOnlyALineOverTheFrameLimit) {
  const RelayRequest request = envelope();
  // An event whose line is exactly `size` bytes, its bulk in tool_input.
  const auto event_of_line_size = [&](std::size_t size) {
    const std::string empty = R"({"tool_input":""})";
    // Everything in the line except the bulk: the head, the event with an empty string, and two
    // bytes for the tail that closes the line. Each 'a' then adds one byte, so the size comes out
    // exact. A size below base would wrap around, so callers must ask for more than that.
    const std::size_t base = velmar_protocol::encode_relay_head(request).size() + empty.size() + 2;
    return R"({"tool_input":")" + std::string(size - base, 'a') + "\"}";
  };
  // Reaching the size alone would not show that the string survived, so the bulk is looked for as
  // well.
  const auto at_limit =
      written_request_line(event_of_line_size(MAX_FRAME_BYTES), request, std::nullopt);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->line.size(), MAX_FRAME_BYTES);
  EXPECT_NE(at_limit->line.find("aaaa"), std::string::npos);
  // One extra byte empties the entire string, since trimming never shortens a string to fit.
  const auto over =
      written_request_line(event_of_line_size(MAX_FRAME_BYTES + 1), request, std::nullopt);
  ASSERT_TRUE(over);
  EXPECT_EQ(carried_event(over->line), R"({"tool_input":""})");
  // A line one byte over whose bulk is in no target cannot be trimmed: nothing is sent.
  std::string elsewhere = event_of_line_size(MAX_FRAME_BYTES + 1);
  // Offset 2 is just past the opening brace and quote, and both names are ten bytes long, so the
  // line stays exactly one byte over while its bulk leaves the trim paths.
  elsewhere.replace(2, 10, "prompt_ext");
  EXPECT_FALSE(written_request_line(elsewhere, request, std::nullopt));
}

// Covers where trimming applies. Paths start at the top of the event and pass through objects
// only, but below a target every long string is emptied, in arrays as well.
TEST(RequestLine, TrimmingEmptiesOnlyLongStringsWithinTheThreeTargets) {
  // Each case is over the limit by its own bulk; `kept` is a long string that must stay.
  const std::string bulk(MAX_FRAME_BYTES, 'b');
  // One or two of these fit in a frame and three do not, so the case using them goes over only
  // through their sum.
  const std::string third(MAX_FRAME_BYTES / 3 + 10, 'c');
  const std::string kept(5000, 'k');
  struct Case {
    const char* what;
    Value hook;
    std::optional<Value> want;  // nothing: still too large, not sent
  };
  // When bulk lies outside the targets, emptying kept inside one saves 5,000 bytes and the line is
  // still too long. Nothing is sent then, not even a partly trimmed line. The case with args under
  // "other" checks that a toolCall match ends with its own object and does not carry over to the
  // next member.
  const Case cases[] = {
      {"tool_input as a long string stays present, emptied",
       object({{"tool_input", Value(bulk)}, {"prompt", Value(kept)}}),
       object({{"tool_input", Value("")}, {"prompt", Value(kept)}})},
      {"tool_response array keeps its length",
       object(
           {{"tool_response", Value(Array{Value(bulk), Value(kept), Value("short"), Value(1)})}}),
       object({{"tool_response", Value(Array{Value(""), Value(""), Value("short"), Value(1)})}})},
      {"toolCall.args",
       object({{"toolCall", object({{"name", Value(kept)},
                                    {"args", object({{"CommandLine", Value(bulk)}})}})}}),
       object({{"toolCall",
                object({{"name", Value(kept)}, {"args", object({{"CommandLine", Value("")}})}})}})},
      {"all three together when only together they are too large",
       object({{"tool_input", object({{"a", Value(third)}})},
               {"tool_response", Value(third)},
               {"toolCall", object({{"args", Value(Array{Value(third)})}})}}),
       object({{"tool_input", object({{"a", Value("")}})},
               {"tool_response", Value("")},
               {"toolCall", object({{"args", Value(Array{Value("")})}})}})},
      {"a toolCall that is no object leaves the other targets trimmed",
       object({{"toolCall", Value(kept)}, {"tool_input", Value(bulk)}}),
       object({{"toolCall", Value(kept)}, {"tool_input", Value("")}})},
      {"a toolCall without args: its long strings stay, so nothing is sent",
       object({{"toolCall", object({{"argv", Value(bulk)}})}, {"tool_input", Value(kept)}}),
       std::nullopt},
      {"args under a sibling that follows toolCall does not count: nothing is sent",
       object(
           {{"toolCall", object({{"x", Value(1)}})}, {"other", object({{"args", Value(bulk)}})}}),
       std::nullopt},
      {"a long string in another member is never cut",
       object({{"tool_input", Value(kept)}, {"transcript", Value(bulk)}}), std::nullopt},
      {"nested targets do not count", object({{"x", object({{"tool_input", Value(bulk)}})}}),
       std::nullopt},
      {"an event that is not an object", Value(Array{object({{"tool_input", Value(bulk)}})}),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<std::string> line = line_of(c.hook);
    // Stops before either optional is read if one side has a value and the other has none.
    ASSERT_EQ(line.has_value(), c.want.has_value());
    if (!line) continue;
    // The wanted value is already trimmed and is encoded as it stands, so this check does not lean
    // on the reference's trimming.
    EXPECT_TRUE(*line == velmar_protocol::encode(request_with(*c.want))) << line->substr(0, 300);
  }
}

// Covers which strings are emptied once trimming is on. The limits are written as plain numbers,
// so a change of STRING_LIMIT_BYTES shows up here.
TEST(RequestLine, TrimmingEmptiesStringsOver4096DecodedBytesAtAnyDepth) {
  const std::string at_limit(4096, 'a');
  const std::string over_limit(4097, 'a');
  const std::string two_byte_at_limit = repeat("\xc3\xa9", 2048);  // 4,096 bytes
  // These are 6,000 bytes but fewer than 4,096 characters, so a limit that counted characters
  // would wrongly keep them.
  const std::string two_byte_over = repeat("\xc3\xa9", 3000);      // 3,000 characters
  // Longer than the string limit, yet it must survive: the limit applies to string values and not
  // to member names.
  const std::string long_key(5000, 'k');
  struct Case {
    const char* what;
    Value input;
    Value want;
  };
  // 18446744073709551615 is the largest unsigned 64-bit integer and has no exact double, so it
  // would change if numbers were passed through floating point on the way.
  const Case cases[] = {
      {"4,096 bytes stay", Value(at_limit), Value(at_limit)},
      {"4,097 bytes are emptied", Value(over_limit), Value("")},
      {"2,048 two-byte characters stay", Value(two_byte_at_limit), Value(two_byte_at_limit)},
      {"3,000 two-byte characters are emptied", Value(two_byte_over), Value("")},
      {"arrays keep their length and order",
       Value(Array{Value(over_limit), Value(at_limit), Value(1), Value(true), Value(), Value(1.5),
                   Value(two_byte_over)}),
       Value(Array{Value(""), Value(at_limit), Value(1), Value(true), Value(), Value(1.5),
                   Value("")})},
      {"keys are never changed, members never moved, nesting followed",
       object({{long_key, Value(over_limit)},
               {"n", object({{"m", Value(Array{Value(over_limit)})}})},
               {"short", Value("s")}}),
       object({{long_key, Value("")},
               {"n", object({{"m", Value(Array{Value("")})}})},
               {"short", Value("s")}})},
      {"other types unchanged", json(R"([null,false,-1,18446744073709551615,0.5,{}])"),
       json(R"([null,false,-1,18446744073709551615,0.5,{}])")},
  };
  // The bulk in tool_response puts each line over the limit.
  const std::string bulk(MAX_FRAME_BYTES, 'b');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The input under test sits in tool_input and is itself too small to force trimming, so
    // tool_response does that for every case, including those whose input must come out unchanged.
    const std::optional<std::string> line =
        line_of(object({{"tool_input", c.input}, {"tool_response", Value(bulk)}}));
    ASSERT_TRUE(line);
    // The bulk is always emptied, so the wanted event has an empty tool_response whatever happens
    // to the input.
    EXPECT_EQ(carried_event(*line), velmar_protocol::to_compact(object(
                                        {{"tool_input", c.want}, {"tool_response", Value("")}})));
  }
}

// Covers the fallback when the line cannot start early enough before the input. The line must be
// the same as one written in place.
TEST(RequestLine, AHeadTooLongForTheRoomInFrontGoesToABufferOfItsOwn) {
  // The value alone fills FRONT_ROOM and the rest of the head comes on top, so the start would lie
  // before the buffer whatever the scan's lag is.
  const RelayRequest request = envelope(std::string(EventBytes::FRONT_ROOM, 'p'));
  // Small but not trivial: it has numbers to rewrite and takes an appended name, so the separate
  // buffer goes through the same steps as the usual one.
  const std::string event = R"({"tool_input":{"command":"ls -la"},"n":[1e2,-0]})";
  const auto got = written_request_line(event, request, "PreToolUse");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->in_place);
  // A reference that found nothing to send would compare unequal to the line, so this also checks
  // that the long head still fits in a frame.
  EXPECT_EQ(got->line, reference_line(event, request, "PreToolUse"));
}

}  // namespace
}  // namespace relay
