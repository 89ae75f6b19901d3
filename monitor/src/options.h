// The monitor's command line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmar_protocol/json.h"
#include "velmar_protocol/result.h"

namespace monitor {

constexpr std::string_view USAGE =
    "Usage: velmar-monitor [--socket PATH] [--full] [--json] [--agent NAME]... "
    "[--event NAME]... [--reply JSON] [--hold SECONDS] [--ask] [--ask-timeout SECONDS] "
    "[--ctl-reply JSON] [--version]";

// The time a question of --ask waits for the person when --ask-timeout does not say.
constexpr std::chrono::seconds DEFAULT_ASK_TIMEOUT{60};

struct Options {
  std::optional<std::string> socket;  // nothing: where the hook looks (socket_path())
  bool full = false;                  // show long strings whole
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
  // The whole control reply.
  velmar_protocol::Value ctl_reply = default_ctl_reply();
  bool help = false;
  bool version = false;

  static velmar_protocol::Value default_ctl_reply();

  // Whether the filters let a request through: a relayed event by its agent and its event
  // name (nullptr: it has none), anything else only while no filter is set.
  bool shows(bool relayed, const std::string* agent, const std::string* event) const;
};

// The arguments after the program path. The error is one line for standard error.
velmar_protocol::Result<Options, std::string> parse_options(
    const std::vector<std::string_view>& args);

}  // namespace monitor
