// Tests for the request line written straight from the event's text (in place over the
// input where its room allows): byte for byte the line that the value-based encoding
// sends, trimming included.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "exchange.h"
#include "relay.h"
#include "testing/fake_peer.h"

namespace relay {
namespace {

using velmar_protocol::MAX_FRAME_BYTES;
using velmar_protocol::RelayRequest;

RelayRequest envelope(std::string env_value = "iTerm.app") {
  RelayRequest request;
  request.app = "claude";
  request.ppids = {812, 1};
  request.parent_names = {"zsh", "launchd"};
  request.env = {{"TERM_PROGRAM", std::move(env_value)}};
  return request;
}

// The event's bytes as the relay holds them after reading standard input (a file here).
std::optional<EventBytes> event_bytes(const testing_support::TempDir& dir, std::string_view text) {
  const std::string path = dir.path() + "/event.json";
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0 || ::write(out, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return std::nullopt;
  }
  ::close(out);
  const int in = ::open(path.c_str(), O_RDONLY);
  std::optional<EventBytes> bytes = read_event(in);
  ::close(in);
  return bytes;
}

// The line as the relay sends it for an event with repeated names: from the value.
std::optional<std::string> line_from_value(std::string_view text, RelayRequest request,
                                           std::optional<std::string_view> name) {
  auto parsed = velmar_protocol::parse(text);
  if (!parsed) return std::nullopt;
  request.hook = std::move(parsed.value());
  complete_event_name(request.hook, name);
  return encode_for_sending(request);
}

// The line written from the text, in place where the room allows.
std::optional<std::string> line_from_text(const testing_support::TempDir& dir, std::string_view text,
                                          const RelayRequest& request,
                                          std::optional<std::string_view> name, bool* in_place) {
  std::optional<EventBytes> input = event_bytes(dir, text);
  if (!input) return std::nullopt;
  const velmar_protocol::CompactScan scan = scan_event(input->view());
  EXPECT_TRUE(scan.valid);
  EXPECT_FALSE(scan.repeated_names);
  const std::optional<std::string_view> appended = name_to_append(facts_of(scan), name);
  std::string own;
  const std::optional<std::string_view> line =
      write_request_line(*input, scan, request, appended, own);
  if (!line) return std::nullopt;
  *in_place = own.empty();
  return std::string(*line);
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i) s += unit;
  return s;
}

TEST(RequestLine, MatchesTheLineEncodedFromTheValue) {
  const testing_support::TempDir dir;
  const std::string bulk(MAX_FRAME_BYTES, 'b');
  const std::string kept(5000, 'k');
  const std::string third(MAX_FRAME_BYTES / 3 + 10, 'c');
  struct Case {
    const char* what;
    std::string event;
    std::optional<std::string_view> name;
    bool sent;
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<std::string> want = line_from_value(c.event, envelope(), c.name);
    bool in_place = false;
    const std::optional<std::string> got = line_from_text(dir, c.event, envelope(), c.name, &in_place);
    ASSERT_EQ(got.has_value(), c.sent);
    ASSERT_EQ(want.has_value(), c.sent);
    if (!got) continue;
    EXPECT_EQ(in_place, c.in_place);
    EXPECT_TRUE(*got == *want) << got->substr(0, 300) << "\n" << want->substr(0, 300);
  }
}

TEST(RequestLine, TheScanTellsWhatTheValueTells) {
  for (std::string_view event : {
           R"({"hook_event_name":"preToolUse","cursor_version":"1"})",
           R"({"hook_event_\u006eame":"be\u0066ore","workspaceRoot":null})",
           R"({"hookEventName":"x","hook_event_name":7})",
           R"({"x":{"hook_event_name":"a","cursor_version":1},"y":["workspaceRoot"]})",
           R"(["hook_event_name","cursor_version"])",
           R"("hook_event_name")",
           "{}",
       }) {
    SCOPED_TRACE(event);
    const velmar_protocol::CompactScan scan = scan_event(event);
    ASSERT_TRUE(scan.valid);
    auto parsed = velmar_protocol::parse(event);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(facts_of(scan) == facts_of(parsed.value()));
  }
}

TEST(RequestLine, TrimsOnlyALineOverTheFrameLimit) {
  const testing_support::TempDir dir;
  const RelayRequest request = envelope();
  // An event whose line is exactly `size` bytes, its bulk in tool_input.
  const auto event_of_line_size = [&](std::size_t size) {
    const std::string empty = R"({"tool_input":""})";
    const std::size_t base = velmar_protocol::encode_relay_head(request).size() + empty.size() + 2;
    return R"({"tool_input":")" + std::string(size - base, 'a') + "\"}";
  };
  bool in_place = false;
  const std::optional<std::string> at_limit =
      line_from_text(dir, event_of_line_size(MAX_FRAME_BYTES), request, std::nullopt, &in_place);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), MAX_FRAME_BYTES);
  EXPECT_NE(at_limit->find("aaaa"), std::string::npos);
  const std::optional<std::string> over =
      line_from_text(dir, event_of_line_size(MAX_FRAME_BYTES + 1), request, std::nullopt, &in_place);
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->ends_with(R"("hook":{"tool_input":""}})" "\n")) << over->substr(0, 200);
}

TEST(RequestLine, AHeadTooLongForTheRoomInFrontGoesToABufferOfItsOwn) {
  const testing_support::TempDir dir;
  const RelayRequest request = envelope(std::string(EventBytes::FRONT_ROOM, 'p'));
  const std::string event = R"({"tool_input":{"command":"ls -la"},"n":[1e2,-0]})";
  bool in_place = true;
  const std::optional<std::string> got = line_from_text(dir, event, request, "PreToolUse", &in_place);
  ASSERT_TRUE(got);
  EXPECT_FALSE(in_place);
  EXPECT_EQ(got, line_from_value(event, request, "PreToolUse"));
}

}  // namespace
}  // namespace relay
