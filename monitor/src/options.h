// The monitor's command line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal.h"
#include "velmar_protocol/json.h"
#include "velmar_protocol/result.h"

namespace monitor {

constexpr std::string_view USAGE =
    "Usage: velmar-monitor [--socket PATH] [--full] [--json] [--agent NAME]... "
    "[--event NAME]... [--reply JSON] [--hold SECONDS] [--ask] [--ask-timeout SECONDS] "
    "[--ask-default none|deny] [--ctl-reply JSON] [--color auto|always|never] [--version]";

// Every option, for the suggestion after a mistyped one and for the shell completions.
constexpr std::string_view OPTION_NAMES[] = {
    "--socket", "--full",        "--json",        "--agent",     "--event", "--reply",   "--hold",
    "--ask",    "--ask-timeout", "--ask-default", "--ctl-reply", "--color", "--version", "--help"};

// The agents the hook knows, the only names --agent takes.
constexpr std::string_view AGENT_NAMES[] = {
    "claude", "codex", "cursor", "gemini", "copilot", "opencode", "antigravity", "grok", "t3"};

// The time a question of --ask waits for the person when --ask-timeout does not say.
constexpr std::chrono::seconds DEFAULT_ASK_TIMEOUT{60};

struct Options {
  std::optional<std::string> socket;  // nothing: where the hook looks (socket_path())
  bool full = false;                  // show long strings and big objects and arrays whole
  bool json = false;                  // one JSON line per request instead of the text form
  // Only requests of these agents and events are shown (all when empty); every request
  // is answered all the same.
  std::vector<std::string> agents;
  std::vector<std::string> events;
  // The output of every Reply to a relayed event; nothing: no answer at all, so that the
  // hook does what it does without an application.
  std::optional<velmar_protocol::Value> reply_output;
  // Send {"hold":true} first and the reply after this delay.
  std::optional<std::chrono::milliseconds> hold;
  // Ask on the terminal about each permission event, and how long a question waits.
  bool ask = false;
  std::chrono::milliseconds ask_timeout = DEFAULT_ASK_TIMEOUT;
  // A question nobody answers in time gets no decision, or (deny_on_timeout) the agent's
  // deny.
  bool deny_on_timeout = false;
  // The whole control reply; nothing: the monitor answers control requests itself (a
  // snapshot lists the open questions, answer and hand-back settle one).
  std::optional<velmar_protocol::Value> ctl_reply;
  // Colour in the text form.
  ColorMode color = ColorMode::kAuto;
  bool help = false;
  bool version = false;

  // Whether the filters let a request through: a relayed event by its agent and its event
  // name (nullptr: it has none), anything else only while no filter is set.
  bool shows(bool relayed, const std::string* agent, const std::string* event) const;
};

// The arguments after the program path. The error is one line for standard error.
velmar_protocol::Result<Options, std::string> parse_options(
    const std::vector<std::string_view>& args);

}  // namespace monitor
