// Generated agent events for the benchmarks.
#include "bench_events.h"

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>

namespace velmar_bench {
namespace {

// 8 MiB less room for the request envelope that a relay would add.
constexpr std::size_t STRING_EVENT_BYTES = 8 * 1024 * 1024 - 4096;
constexpr int WIDE_ROWS = 100'000;

// An opened JSON object that ends in a comma: whatever follows must add at least one member and
// then close the brace. All three events start with it.
constexpr std::string_view HEAD =
    R"({"session_id":"3f6b2c1e-8d4a-4e7b-9a21-5c0d7e9f1a42",)"
    R"("transcript_path":"/home/user/.claude/projects/-home-user-project/3f6b2c1e.jsonl",)"
    R"("cwd":"/home/user/project","permission_mode":"default",)";

// One line of the file being written: source text as JSON escapes it. Each line has a
// quote pair, a backslash, a tab, a line feed and two- to four-byte UTF-8 characters.
constexpr std::string_view LINES[] = {
    R"(    if (name == \"caf\u00e9\") {\n)",
    R"(\t\treturn path + \"\\\\build\\\\\" + name; // naïve résumé\n)",
    "        // 日本語のコメント: 変換済み ✓ 😀\\n",
    R"(    printf(\"%s\\n\", buffer);  /* slash / stays */\n)",
    R"(    const auto value = std::string_view{\"key=value; other=\\\"quoted\\\"\"};\n)",
    "    }\\n",
};

// to_chars writes no terminator, so its end pointer marks where the text stops. 24 bytes are
// enough for the longest value, -9223372036854775808, which takes 20 characters. The error code is
// not looked at, so the buffer must stay large enough.
void append_number(std::string& out, long long n) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}

// Writes the shortest digits that read back as the same double, whatever the locale. A whole value
// gets no decimal point: 25.0 becomes 25. Callers pass exactly long long or double, since an int
// would be ambiguous between the two overloads.
void append_number(std::string& out, double d) {
  char buf[32];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, d).ptr);
}

}  // namespace

std::string string_heavy_event() {
  std::string out;
  out.reserve(STRING_EVENT_BYTES);
  out += HEAD;
  out += R"("hook_event_name":"PreToolUse","tool_name":"Write","tool_input":{"file_path":)";
  out += R"("/home/user/project/src/generated.cc","content":")";
  constexpr std::string_view TAIL = R"("},"tool_use_id":"toolu_01Fk3QmZ8vTn2XwLpR7sYbCd"})";
  for (std::size_t i = 0;; ++i) {
    const std::string_view line = LINES[i % std::size(LINES)];
    // Counting TAIL here keeps the finished event within STRING_EVENT_BYTES, so the reserved
    // buffer never has to grow. Stopping between whole lines also means that no escape or
    // multi-byte character is cut in half.
    if (out.size() + line.size() + TAIL.size() > STRING_EVENT_BYTES) break;
    out += line;
  }
  out += TAIL;
  return out;
}

std::string wide_event() {
  std::string out;
  out.reserve(7 * 1024 * 1024);
  out += HEAD;
  out += R"("hook_event_name":"PostToolUse","tool_name":"mcp__db__query","tool_input":)";
  out += R"({"sql":"select * from items"},"tool_response":{"rows":[)";
  // Every value follows from i alone, which keeps the bytes the same on every run. Row 1000 is
  // {"id":1000,"price":125,"delta":-3,"ok":false,"tag":"item0"}: 1000 / 8 is 125, 1000 % 997 is 3
  // and 1000 % 3 is 1.
  for (int i = 0; i < WIDE_ROWS; ++i) {
    if (i != 0) out += ',';
    out += R"({"id":)";
    append_number(out, static_cast<long long>(i));
    out += R"(,"price":)";
    // Eighths are exact in binary but most hundredths are not, so the prices mix short and long
    // digit strings.
    append_number(out, i / 8.0 + (i % 100) * 0.01);
    out += R"(,"delta":)";
    append_number(out, -static_cast<long long>(i % 997));
    out += R"(,"ok":)";
    out += i % 3 == 0 ? "true" : "false";
    out += R"(,"tag":"item)";
    append_number(out, static_cast<long long>(i % 1000));
    out += R"("})";
  }
  out += R"(],"truncated":false},"tool_use_id":"toolu_01Fk3QmZ8vTn2XwLpR7sYbCd"})";
  return out;
}

std::string typical_event() {
  std::string out(HEAD);
  out += R"("hook_event_name":"PreToolUse","tool_name":"Bash","effort":{"level":"high"},)";
  out += R"("tool_input":{"command":"npm run test -- --watch=false && git status --short",)";
  out += R"("description":"Run the unit tests once, then show what changed",)";
  out += R"("timeout":120000,"run_in_background":false},)";
  out += R"("prompt_id":"7a1c9e20-4b3d-4f8e-a6c5-2d9b0e1f3c74","model":"model-large-2",)";
  out += R"("context":{"open_files":["src/app.ts","src/util/paths.ts","README.md"],)";
  out += R"("git":{"branch":"feature/caf\u00e9","dirty":true,"ahead":2,"behind":0},)";
  out += R"("usage":{"input_tokens":18234,"output_tokens":912,"cost":0.0421},)";
  // In a raw string these backslashes reach the JSON unchanged, so the reader under test has to
  // decode the escapes.
  out += R"("notes":"Line one\nLine two with \"quotes\" and a tab\there.\n"},)";
  out += R"("tool_use_id":"toolu_01Fk3QmZ8vTn2XwLpR7sYbCd","agent_id":null,)";
  out += R"("permission_suggestions":[{"type":"addRules","rules":[{"toolName":"Bash",)";
  out += R"("ruleContent":"npm run test:*"}],"behavior":"allow","destination":"localSettings"}]})";
  return out;
}

std::string event_named(std::string_view name) {
  if (name == "string") return string_heavy_event();
  if (name == "wide") return wide_event();
  if (name == "typical") return typical_event();
  // json_peak takes an empty result as the sign to open the name as a file, so a known event must
  // not be empty.
  return {};
}

}  // namespace velmar_bench
