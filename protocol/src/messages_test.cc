// Requests written as one compact line; frames read back with the size limit and shapes.
#include "velmar_protocol/messages.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "velmar_protocol/json.h"

namespace velmar_protocol {
namespace {

// Checks the socket messages in both directions: requests are encoded and compared byte for byte,
// and frames are decoded and compared as values or as errors. The helper here turns JSON text into
// a Value for inputs and expected results; bad text fails the running test without stopping it and
// yields a default Value. The decode tests cover shape matching, forwarded reader errors, the size
// limit and the nesting limits. The last test joins the two directions by decoding an encoded
// frame.
Value parsed(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().message());
  return v ? v.value() : Value();
}

TEST(EncodeRelayRequest, WritesAllSixMembersInTheirOrder) {
  RelayRequest bare;
  bare.app = "claude";
  bare.hook = Object();
  EXPECT_EQ(encode(bare),
            "{\"v\":1,\"app\":\"claude\",\"ppids\":[],\"parent_names\":[],"
            "\"env\":{},\"hook\":{}}\n");

  RelayRequest full;
  full.app = "codex";
  // The last id is the largest 32-bit unsigned value and must come out in plain decimal, without a
  // sign.
  full.ppids = {812, 1, 4294967295u};
  full.parent_names = {"zsh", "launchd", "a\"b"};
  // Byte order: upper-case names first, then "__CFBundleIdentifier" ('_' sorts after 'Z').
  full.env = {{"TERM_PROGRAM", "iTerm.app"},
              {"__CFBundleIdentifier", "com.example"},
              {"CODEX_HOME", ""},
              {"CLAUDE_CONFIG_DIR", "/home/u/.claude"}};
  Object hook;
  // The line feed inside the string must be written as backslash and n, so that the only raw line
  // feed is the one ending the message.
  hook.set("tool_input", Value("line1\nline2"));
  hook.set("n", Value(1.5));
  full.hook = Value(std::move(hook));
  EXPECT_EQ(encode(full),
            "{\"v\":1,\"app\":\"codex\",\"ppids\":[812,1,4294967295],"
            "\"parent_names\":[\"zsh\",\"launchd\",\"a\\\"b\"],"
            "\"env\":{\"CLAUDE_CONFIG_DIR\":\"/home/u/.claude\",\"CODEX_HOME\":\"\","
            "\"TERM_PROGRAM\":\"iTerm.app\",\"__CFBundleIdentifier\":\"com.example\"},"
            "\"hook\":{\"tool_input\":\"line1\\nline2\",\"n\":1.5}}\n");
}

// The event is written again from its value, never copied from the input bytes.
TEST(EncodeRelayRequest, RewritesTheHookValueCompactly) {
  struct Case {
    std::string_view input;
    std::string_view hook;
  };
  // The numbers show where integers stop: 18446744073709551616 is one above the unsigned 64-bit
  // maximum and -9223372036854775809 one below the signed 64-bit minimum, so both become doubles.
  // "-0" also becomes a double, which keeps its sign. A repeated "k" keeps its first position but
  // takes the last value.
  const Case cases[] = {
      {" { \"a\" : [ 1 , 2 ] ,\r\n\t\"b\" : { } } ", R"({"a":[1,2],"b":{}})"},
      {R"("caf\u00e9")", "\"caf\xc3\xa9\""},
      {R"("a\/b")", R"("a/b")"},
      {"1.50", "1.5"},
      {"1e2", "100.0"},
      {"-0", "-0.0"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {R"({"k":1,"x":2,"k":3})", R"({"k":3,"x":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    RelayRequest r;
    r.app = "claude";
    r.hook = parsed(c.input);
    EXPECT_EQ(encode(r),
              "{\"v\":1,\"app\":\"claude\",\"ppids\":[],\"parent_names\":[],"
              "\"env\":{},\"hook\":" +
                  std::string(c.hook) + "}\n");
  }
}

TEST(EncodeCtlRequest, WritesVersionOperationAndArguments) {
  CtlRequest snapshot;
  snapshot.ctl = "snapshot";
  // Neither the version nor the arguments were set, so this also pins their defaults: 1 and an
  // empty object.
  EXPECT_EQ(encode(snapshot), "{\"v\":1,\"ctl\":\"snapshot\",\"args\":{}}\n");

  CtlRequest send;
  send.ctl = "send";
  Object args;
  args.set("key", Value("k1"));
  args.set("text", Value("hello world"));
  send.args = Value(std::move(args));
  EXPECT_EQ(encode(send),
            "{\"v\":1,\"ctl\":\"send\",\"args\":{\"key\":\"k1\",\"text\":\"hello world\"}}\n");
}

TEST(EncodeValue, CompactTextAndOneLineFeed) {
  // The value need not be an object; a bare string holding a tab, a quote and a control byte is
  // escaped and gets the same line feed.
  EXPECT_EQ(encode(Value(std::string("\t\"\x01"))), "\"\\t\\\"\\u0001\"\n");
  EXPECT_EQ(encode(parsed(R"({"permission":"allow"})")), "{\"permission\":\"allow\"}\n");
}

TEST(DecodeAppFrame, PicksTheFirstShapeThatFits) {
  struct Case {
    std::string_view frame;
    std::optional<AppFrame> want;  // nullopt: Malformed
  };
  // Repeated names are the subtle rows. {"hold":1,"hold":true} folds to a single true member that
  // looks like a Hold, and only the scan of the raw text reveals the second "hold" and rejects it.
  // {"output":1,"output":2} folds to one member in the same way. Repeats below the top level are
  // folded without rejection, so {"output":{"output":1,"output":2}} is a Reply holding
  // {"output":2}. A null output, as in {"output":null} or [null], equals a Reply without output.
  const Case cases[] = {
      {R"({"hold":true})", Hold{true}},
      {R"({"hold":false})", Hold{false}},
      {"{\"hold\":true}\n", Hold{true}},
      {"{\"hold\":true}\r\n", Hold{true}},
      {R"({"hold":1})", std::nullopt},
      {R"({"hold":null})", std::nullopt},
      {R"({"hold":true,"output":{}})", Hold{true}},  // Hold is tried first, others skipped
      {R"({"v":[{"hold":1}],"hold":false,"x":"y"})", Hold{false}},
      {R"({"hold":true,"hold":true})", std::nullopt},  // a second "hold" is no fit
      {R"({"hold":1,"hold":true})", std::nullopt},
      {R"({"hold":true,"ho\u006cd":false})", std::nullopt},  // the same name, escaped
      {R"({"h\u006fld":true})", Hold{true}},
      {" {\r\n \"hold\" : true ,\t\"hold\" : false } ", std::nullopt},
      {R"({"a\"b":[1,{"c":"]}"}],"hold":false})", Hold{false}},
      // Names nested deeper, or inside strings, are not top-level members.
      {R"({"a":{"hold":true,"hold":false},"hold":true})", Hold{true}},
      {R"({"a":"\"hold\":false,","hold":true})", Hold{true}},
      {R"({"a":"\\","hold":true,"b":["\\\"",{"hold":1}]})", Hold{true}},
      {R"({"output":[1]})", Reply{Value(Array{Value(1)})}},
      {R"({"output":null})", Reply{}},
      {R"({})", Reply{}},
      {" { } ", Reply{}},
      {R"({"outp\u0075t":"x"})", Reply{Value("x")}},
      {R"({"output":{"output":1,"output":2}})", Reply{parsed(R"({"output":2})")}},
      {R"([true])", Reply{Value(true)}},  // the Hold shape takes objects only
      {R"([{"hold":true}])", Reply{parsed(R"({"hold":true})")}},
      {R"([null])", Reply{}},
      {R"([])", std::nullopt},
      {R"([1,2])", std::nullopt},
      {R"({"output":1,"v":1})", std::nullopt},
      {R"({"output":1,"output":2})", std::nullopt},
      {R"({"output":1,"outp\u0075t":2})", std::nullopt},
      {R"({"x":1})", std::nullopt},
      {R"("output")", std::nullopt},
      {"1", std::nullopt},
      {"true", std::nullopt},
      {"false", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    auto got = decode_app_frame(c.frame);
    // Stops the test on a mismatch, because the branches below read the expected frame or the
    // error, and each exists only on its own side.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got.value(), *c.want);
    } else {
      EXPECT_TRUE(std::holds_alternative<Malformed>(got.error()));
    }
  }
}

TEST(Decode, MalformedCarriesTheReadersMessage) {
  const std::string_view bad[] = {"\n",   "",        "{\"hold\":true", "{\"hold\":true} x",
                                  "[1,]", "\"\xff\""};
  for (std::string_view text : bad) {
    SCOPED_TRACE(text);
    // The expected text comes from the reader itself, so rewording a reader message does not break
    // this test; what is checked is that both decoders pass it on unchanged.
    const auto reader = parse(text);
    ASSERT_FALSE(reader);
    const ProtocolError want = Malformed{reader.error().message()};
    auto frame = decode_app_frame(text);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error(), want);
    auto value = decode_value(text);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error(), want);
  }
}

TEST(Decode, RefusesFramesOverTheLimitBeforeParsing) {
  // {"output":"aaa..."} and a line feed, exactly MAX_FRAME_BYTES long.
  const std::string head = "{\"output\":\"";
  const std::string tail = "\"}\n";
  // The head is 11 bytes and the tail 3, so the filler is MAX_FRAME_BYTES - 14 letters. The
  // closing line feed counts towards the limit.
  std::string frame = head + std::string(MAX_FRAME_BYTES - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(frame.size(), MAX_FRAME_BYTES);

  auto at_limit = decode_app_frame(frame);
  ASSERT_TRUE(at_limit);
  const Reply* reply = std::get_if<Reply>(&at_limit.value());
  // The pointer is null if the frame was taken for a Hold, so this must stop the test before the
  // reads below.
  ASSERT_NE(reply, nullptr);
  ASSERT_TRUE(reply->output.has_value());
  EXPECT_EQ(reply->output->as_string().size(), MAX_FRAME_BYTES - head.size() - tail.size());
  EXPECT_TRUE(decode_value(frame));

  frame.push_back('\n');  // still valid JSON, but one byte too long
  const ProtocolError too_large = FrameTooLarge{};
  auto over = decode_app_frame(frame);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), too_large);
  auto over_value = decode_value(frame);
  ASSERT_FALSE(over_value);
  EXPECT_EQ(over_value.error(), too_large);

  // Not even looked at: garbage over the limit is too large, not malformed.
  auto garbage = decode_value(std::string(MAX_FRAME_BYTES + 1, '{'));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error(), too_large);
}

TEST(Decode, NestingLimit) {
  // A depth of 3 gives "[[[]]]": the innermost array is empty and each outer one holds a single
  // element.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(decode_value(nested(MAX_DEPTH)));
  EXPECT_TRUE(decode_app_frame(nested(MAX_DEPTH)));  // one element at every level: a Reply
  auto too_deep = decode_app_frame(nested(MAX_DEPTH + 1));
  ASSERT_FALSE(too_deep);
  EXPECT_TRUE(std::holds_alternative<Malformed>(too_deep.error()));
  EXPECT_FALSE(decode_value(nested(MAX_DEPTH + 1)));
  // The application's side reads a request wrapped around the deepest event or answer.
  EXPECT_TRUE(decode_request(nested(MAX_REQUEST_DEPTH)));
  // Requests have their own limit, passed to the same reader, so one level beyond it fails just as
  // MAX_DEPTH + 1 does for the other decoders.
  auto deeper = decode_request(nested(MAX_REQUEST_DEPTH + 1));
  ASSERT_FALSE(deeper);
  EXPECT_TRUE(std::holds_alternative<Malformed>(deeper.error()));
}

TEST(DecodeValue, ReturnsAnyJsonValue) {
  // No shape is matched here: "[1,2]", the string and the number, which decode_app_frame would
  // refuse, come back as they are, and {"output":null} stays an object instead of becoming an
  // empty Reply.
  const std::string_view texts[] = {R"({"output":{"error":true}})", "{\"output\":null}\n", "[1,2]",
                                    "\"s\"", "0"};
  for (std::string_view text : texts) {
    SCOPED_TRACE(text);
    auto got = decode_value(text);
    ASSERT_TRUE(got);
    EXPECT_EQ(got.value(), parsed(text));
  }
}

// What the application receives reads back as what was sent.
TEST(EncodeDecode, ReplyOutputSurvivesTheTrip) {
  // Mixes integers, a negative, a fraction, an escaped control byte, a slash and a non-ASCII
  // letter, whose spelling may change on the way while the value must not.
  const Value output = parsed(R"({"permission":"allow","n":[1,-2,0.5,"\u0001/\u00e9"]})");
  Object frame;
  frame.set("output", output);
  // The encoder's closing line feed goes into the decoder too, which accepts it as trailing
  // whitespace.
  auto got = decode_app_frame(encode(Value(std::move(frame))));
  ASSERT_TRUE(got);
  EXPECT_EQ(got.value(), AppFrame(Reply{output}));
}

}  // namespace
}  // namespace velmar_protocol
