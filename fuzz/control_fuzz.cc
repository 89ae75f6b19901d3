// Fuzz target: building a control request from an argument list.
//
// The input is split into arguments at NUL bytes (no NUL: one argument; empty input: no
// argument). Lists with an argument that is not UTF-8 are skipped: the control mode refuses
// them before building anything. The request or the message must be exactly what the
// sub-command table gives, and an encoded request is one line that reads back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "control.h"
#include "require.h"
#include "velmar_protocol/json.h"
#include "velmar_protocol/messages.h"

namespace {

using velmar_protocol::CtlRequest;
using velmar_protocol::Object;
using velmar_protocol::Value;

std::vector<std::string> split_at_nul(std::string_view input) {
  std::vector<std::string> arguments;
  if (input.empty()) return arguments;
  for (;;) {
    const std::size_t nul = input.find('\0');
    arguments.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }
  return arguments;
}

// What the sub-command table makes of the arguments: a request, or the message.
struct Expected {
  bool ok = false;
  CtlRequest request;
  std::string message;
};

Expected expected_for(const std::vector<std::string>& a) {
  Expected e;
  e.message = control::USAGE;
  const std::size_t n = a.size();
  if (n == 0) return e;
  Object args;
  const std::string& word = a[0];
  if (word == "snapshot" && n == 1) {
    e.request.ctl = "snapshot";
  } else if (word == "answer" && n == 3) {
    auto answer = velmar_protocol::parse(a[2]);
    if (!answer) {
      e.message = "Invalid answer JSON: " + answer.error().message();
      return e;
    }
    e.request.ctl = "answer";
    args.set("promptId", Value(a[1]));
    args.set("answer", std::move(answer.value()));
  } else if (word == "hand-back" && n == 2) {
    e.request.ctl = "handBack";
    args.set("promptId", Value(a[1]));
  } else if (word == "send" && n >= 3) {
    e.request.ctl = "send";
    std::string text = a[2];
    for (std::size_t i = 3; i < n; ++i) text += " " + a[i];
    args.set("key", Value(a[1]));
    args.set("text", Value(std::move(text)));
  } else if (word == "stop" && n == 2) {
    e.request.ctl = "stop";
    args.set("key", Value(a[1]));
  } else {
    return e;
  }
  e.ok = true;
  e.request.args = Value(std::move(args));
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> arguments =
      split_at_nul(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const std::string& a : arguments) {
    if (!velmar_protocol::is_valid_utf8(a)) return 0;
  }

  const auto got = control::control_request(arguments);
  const Expected want = expected_for(arguments);
  require(got.has_value() == want.ok, "request built or refused against the table");
  if (!got) {
    require(got.error() == want.message, "wrong message");
    return 0;
  }
  const CtlRequest& request = got.value();
  require(request == want.request, "wrong request");

  const std::string line = velmar_protocol::encode(request);
  require(!line.empty() && line.back() == '\n', "encoded request does not end in LF");
  require(line.find('\n') == line.size() - 1, "encoded request holds a second LF");
  std::string expected_line = "{\"v\":1,\"ctl\":";
  velmar_protocol::write_string(request.ctl, expected_line);
  expected_line += ",\"args\":" + velmar_protocol::to_compact(request.args) + "}\n";
  require(line == expected_line, "encoded request has other bytes");
  auto back = velmar_protocol::decode_value(line);
  require(back.has_value(), "encoded request does not decode");
  const Value* args = back.value().find("args");
  require(args != nullptr && *args == request.args, "args do not read back");
  return 0;
}
