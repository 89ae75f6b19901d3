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
    "Usage: velmar-monitor [--socket PATH] [--full] [--reply JSON] [--hold SECONDS] "
    "[--ctl-reply JSON]";

struct Options {
  std::optional<std::string> socket;  // nothing: where the hook looks (socket_path())
  bool full = false;                  // show long strings whole
  // The output of every Reply to a relayed event; nothing: a Reply without output.
  std::optional<velmar_protocol::Value> reply_output;
  // Send {"hold":true} first and the reply after this delay.
  std::optional<std::chrono::milliseconds> hold;
  // The whole control reply.
  velmar_protocol::Value ctl_reply = default_ctl_reply();
  bool help = false;

  static velmar_protocol::Value default_ctl_reply();
};

// The arguments after the program path. The error is one line for standard error.
velmar_protocol::Result<Options, std::string> parse_options(
    const std::vector<std::string_view>& args);

}  // namespace monitor
