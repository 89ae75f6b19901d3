// The monitor's command line.
#include "options.h"

#include <cmath>
#include <cstdlib>
#include <utility>

namespace monitor {
namespace {

using velmar_protocol::fail;

// Longer holds are pointless: the hook gives up 590 seconds after a hold.
constexpr double MAX_HOLD_SECONDS = 3600;

velmar_protocol::Result<velmar_protocol::Value, std::string> parse_json_option(
    std::string_view name, std::string_view text) {
  auto parsed = velmar_protocol::parse(text);
  if (!parsed) {
    return fail(std::string(name) + ": invalid JSON: " + parsed.error().message());
  }
  return std::move(parsed.value());
}

std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::string copy(text);  // strtod needs a terminated string
  char* end = nullptr;
  const double seconds = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || !std::isfinite(seconds) || seconds < 0 ||
      seconds > MAX_HOLD_SECONDS) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

}  // namespace

velmar_protocol::Value Options::default_ctl_reply() {
  velmar_protocol::Object reply;
  reply.set("output", velmar_protocol::Object());
  return reply;
}

velmar_protocol::Result<Options, std::string> parse_options(
    const std::vector<std::string_view>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    std::optional<std::string_view> value;
    if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    if (name == "--full" || name == "--help" || name == "-h") {
      if (value) return fail(std::string(name) + " takes no value");
      if (name == "--full") {
        options.full = true;
      } else {
        options.help = true;
      }
      continue;
    }
    if (name != "--socket" && name != "--reply" && name != "--hold" && name != "--ctl-reply") {
      return fail("unknown option: " + std::string(args[i]));
    }
    if (!value) {
      if (i + 1 == args.size()) return fail(std::string(name) + " needs a value");
      value = args[++i];
    }

    if (name == "--socket") {
      if (value->empty()) return fail(std::string("--socket needs a non-empty path"));
      options.socket = std::string(*value);
    } else if (name == "--hold") {
      options.hold = parse_seconds(*value);
      if (!options.hold) {
        return fail("--hold needs a number of seconds from 0 to 3600, not \"" +
                    std::string(*value) + "\"");
      }
    } else {
      auto json = parse_json_option(name, *value);
      if (!json) return fail(json.error());
      if (name == "--reply") {
        options.reply_output = std::move(json.value());
      } else {
        options.ctl_reply = std::move(json.value());
      }
    }
  }
  return options;
}

}  // namespace monitor
