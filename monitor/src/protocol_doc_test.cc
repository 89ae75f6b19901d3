// Keeps docs/protocol.md true: every example line goes through the real encoder or decoder.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <variant>

#include "testing/doc_blocks.h"
#include "velmar_protocol/messages.h"

namespace monitor {
namespace {

using velmar_protocol::Value;

// The tags an example block may have. examples() checks both ways: a tag in the document that is
// not here fails, and so does one here that the document shows no example of, so the two change
// together.
const std::set<std::string> TAGS = {"relay-request", "frame-hold",     "frame-reply",
                                    "ctl-request",   "frame-rejected", "ctl-reply"};

struct Example {
  std::string text;
  std::size_t line;
};

// Example lines by tag, from the blocks whose info string is "json <tag>".
std::map<std::string, std::vector<Example>> examples() {
  std::map<std::string, std::vector<Example>> by_tag;
  const std::string text = testing_support::read_text(VELMAR_SOURCE_DIR "/docs/protocol.md");
  EXPECT_FALSE(text.empty()) << "docs/protocol.md is missing";
  for (const testing_support::Block& block : testing_support::fenced_blocks(text)) {
    if (!block.info.starts_with("json ")) continue;
    // Past the five characters of "json ": "json ctl-reply" gives "ctl-reply".
    const std::string tag = block.info.substr(5);
    EXPECT_TRUE(TAGS.contains(tag))
        << "unknown example tag \"" << tag << "\" at line " << block.first_line;
    for (std::size_t i = 0; i < block.lines.size(); ++i) {
      // A block may hold several examples, one to a line. Blank lines are skipped but still
      // counted, so with first_line 40 the line at index 2 is reported as 42.
      if (!block.lines[i].empty()) by_tag[tag].push_back({block.lines[i], block.first_line + i});
    }
  }
  for (const std::string& tag : TAGS) {
    EXPECT_TRUE(by_tag.contains(tag)) << "no example tagged " << tag;
  }
  return by_tag;
}

// Text that does not parse is reported and read as a default Value, so the test goes on to the
// checks that follow instead of reading an empty result.
Value decoded(const Example& example) {
  auto value = velmar_protocol::decode_value(example.text);
  EXPECT_TRUE(value) << "not JSON";
  return value ? value.value() : Value();
}

std::string string_member(const Value& object, std::string_view key) {
  const Value* member = object.find(key);
  EXPECT_TRUE(member != nullptr && member->is_string()) << key << " is not a string";
  return member != nullptr && member->is_string() ? member->as_string() : "";
}

// The reference points into `object`, or at a static value when the key is missing, so callers can
// go straight on to is_array() or is_object() without a null check. `object` must outlive the
// result.
const Value& member(const Value& object, std::string_view key) {
  static const Value NONE;
  const Value* found = object.find(key);
  EXPECT_NE(found, nullptr) << key << " is missing";
  return found != nullptr ? *found : NONE;
}

void expect_version(const Value& request) {
  const Value& v = member(request, "v");
  // The kind is checked first, so as_uint() is not reached for a version written as a string.
  EXPECT_TRUE(v.kind() == Value::Kind::kUint && v.as_uint() == velmar_protocol::PROTOCOL_VERSION);
}

// Builds the request from the example's members and encodes it anew. The comparison is byte for
// byte, so a top-level member the request type has no field for, or an extra space in the
// document, shows as a difference.
TEST(ProtocolDoc, RequestExamplesAreWhatTheEncoderWrites) {
  const auto by_tag = examples();
  for (const auto& [tag, lines] : by_tag) {
    if (tag != "relay-request" && tag != "ctl-request") continue;
    for (const Example& example : lines) {
      SCOPED_TRACE("docs/protocol.md:" + std::to_string(example.line));
      const Value value = decoded(example);
      expect_version(value);
      std::string encoded;
      if (tag == "relay-request") {
        velmar_protocol::RelayRequest request;
        request.app = string_member(value, "app");
        // A member that is missing or no array gives an empty loop, not a call of as_array() on
        // another kind.
        for (const Value& pid : member(value, "ppids").is_array()
                                    ? member(value, "ppids").as_array()
                                    : velmar_protocol::Array{}) {
          ASSERT_EQ(pid.kind(), Value::Kind::kUint);
          // Without this the cast below would cut a larger number: 4294967296 would become 0.
          ASSERT_LE(pid.as_uint(), std::numeric_limits<std::uint32_t>::max());
          request.ppids.push_back(static_cast<std::uint32_t>(pid.as_uint()));
        }
        for (const Value& name : member(value, "parent_names").is_array()
                                     ? member(value, "parent_names").as_array()
                                     : velmar_protocol::Array{}) {
          ASSERT_TRUE(name.is_string());
          request.parent_names.push_back(name.as_string());
        }
        ASSERT_TRUE(member(value, "env").is_object());
        for (const auto& variable : member(value, "env").as_object()) {
          ASSERT_TRUE(variable.value.is_string()) << variable.key;
          request.env[variable.key] = variable.value.as_string();
        }
        request.hook = member(value, "hook");
        encoded = velmar_protocol::encode(request);
      } else {
        ASSERT_TRUE(member(value, "args").is_object());
        encoded = velmar_protocol::encode(velmar_protocol::CtlRequest{
            .ctl = string_member(value, "ctl"), .args = member(value, "args")});
      }
      // The encoder ends a message with a line feed, which the example lines do not carry.
      EXPECT_EQ(encoded, example.text + "\n");
    }
  }
}

TEST(ProtocolDoc, FrameExamplesDecodeAsTheirBlockSays) {
  const auto by_tag = examples();
  for (const auto& [tag, lines] : by_tag) {
    if (!tag.starts_with("frame-")) continue;
    for (const Example& example : lines) {
      SCOPED_TRACE("docs/protocol.md:" + std::to_string(example.line));
      const auto frame = velmar_protocol::decode_app_frame(example.text + "\n");
      if (tag == "frame-rejected") {
        EXPECT_FALSE(frame) << "accepted";
      } else {
        ASSERT_TRUE(frame) << "refused";
        // Compares two booleans: a frame-hold example must give a Hold, a frame-reply example
        // another alternative.
        EXPECT_EQ(std::holds_alternative<velmar_protocol::Hold>(frame.value()),
                  tag == "frame-hold");
      }
    }
  }
}

TEST(ProtocolDoc, ControlReplyExamplesAreObjectsWithOutput) {
  const auto by_tag = examples();
  const auto replies = by_tag.find("ctl-reply");
  // Stops here when there are none, since the loop reads through the iterator.
  ASSERT_NE(replies, by_tag.end());
  for (const Example& example : replies->second) {
    SCOPED_TRACE("docs/protocol.md:" + std::to_string(example.line));
    const Value value = decoded(example);
    EXPECT_TRUE(value.is_object() && value.find("output") != nullptr);
    // What a reply says goes back out unchanged: the example is in the wire's own form.
    EXPECT_EQ(velmar_protocol::encode(value), example.text + "\n");
  }
}

}  // namespace
}  // namespace monitor
