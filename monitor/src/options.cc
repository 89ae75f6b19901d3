// The monitor's command line.
#include "options.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <utility>

#include "frames.h"
#include "velmar_cli/usage_error.h"
#include "velmar_protocol/messages.h"

namespace monitor {
namespace {

using velmar_protocol::fail;

// Longer holds are pointless: the hook gives up 590 seconds after a hold.
constexpr double MAX_HOLD_SECONDS = 3600;
// A question must be settled before the hook, which waits 590 seconds after the hold,
// gives up on its own.
constexpr double MIN_ASK_SECONDS = 1;
// 580 leaves ten of the hook's 590 seconds for the answer to reach it. Keep these limits whole
// numbers: seconds_error casts them to int for its message.
constexpr double MAX_ASK_SECONDS = 580;

// Used for --reply and --ctl-reply. The option's name goes in front of the parser's message, so
// the person sees which argument was bad.
velmar_protocol::Result<velmar_protocol::Value, std::string> parse_json_option(
    std::string_view name, std::string_view text) {
  auto parsed = velmar_protocol::parse(text);
  if (!parsed) {
    return fail(std::string(name) + ": invalid JSON: " + parsed.error().message());
  }
  return std::move(parsed.value());
}

// A decimal number of seconds from `min` to `max`, to the millisecond.
std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text, double min,
                                                       double max) {
  // strtod would read nothing from an empty text, leave `end` at the terminator and return 0, so
  // "--hold=" would pass as a hold of zero.
  if (text.empty()) return std::nullopt;
  const std::string copy(text);  // strtod needs a terminated string
  char* end = nullptr;
  const double seconds = std::strtod(copy.c_str(), &end);
  // The `end` test refuses trailing characters such as "2s". NaN needs isfinite, since both range
  // comparisons are false for it. Both limits are themselves allowed.
  if (end != copy.c_str() + copy.size() || !std::isfinite(seconds) || seconds < min ||
      seconds > max) {
    return std::nullopt;
  }
  // The range was checked first, so the product stays small: 1.25 gives 1250, and 3600 gives
  // 3600000.
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

std::string seconds_error(std::string_view name, double min, double max, std::string_view value) {
  return std::string(name) + " needs a number of seconds from " +
         std::to_string(static_cast<int>(min)) + " to " + std::to_string(static_cast<int>(max)) +
         ", not \"" + std::string(value) + "\"";
}

// An empty filter passes everything, even a missing name. Once the filter has entries, a null name
// fails, and it is tested before it is dereferenced.
bool listed(const std::vector<std::string>& names, const std::string* name) {
  return names.empty() ||
         (name != nullptr && std::find(names.begin(), names.end(), *name) != names.end());
}

std::string agent_list() {
  std::string text;
  for (std::string_view agent : AGENT_NAMES)
    text += (text.empty() ? "" : ", ") + std::string(agent);
  return text;
}

}  // namespace

// Names within one filter are alternatives, but both filters must pass: with agent claude and
// event Stop set, a Stop from cursor is hidden.
bool Options::shows(bool relayed, const std::string* agent, const std::string* event) const {
  if (!relayed) return agents.empty() && events.empty();
  return listed(agents, agent) && listed(events, event);
}

// Goes left to right and returns at the first error. A repeated --agent or --event adds to its
// list, while any other repeated option keeps the last value. --help and --version only set flags,
// so a bad argument after them is still an error.
velmar_protocol::Result<Options, std::string> parse_options(
    const std::vector<std::string_view>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    std::optional<std::string_view> value;
    // Only the first '=' splits, so a JSON value containing '=' stays whole. An argument with a
    // single dash is not split.
    if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    // Points at the field to set; null means the argument is not a plain switch.
    bool* flag = name == "--full"                   ? &options.full
                 : name == "--json"                 ? &options.json
                 : name == "--ask"                  ? &options.ask
                 : name == "--version"              ? &options.version
                 : name == "--help" || name == "-h" ? &options.help
                                                    : nullptr;
    if (flag != nullptr) {
      // Tests that a value is present, not its content, so "--json=" is refused too.
      if (value) return fail(std::string(name) + " takes no value");
      *flag = true;
      continue;
    }
    if (!name.starts_with("-")) return fail("unexpected argument: " + std::string(name));
    // Checked before a value is fetched, so a mistyped last argument is reported as unknown rather
    // than as lacking a value. The final else below relies on this list: a new option with a value
    // needs an entry here and a branch of its own.
    if (name != "--socket" && name != "--reply" && name != "--hold" && name != "--ctl-reply" &&
        name != "--agent" && name != "--event" && name != "--ask-timeout" &&
        name != "--ask-default" && name != "--color") {
      return fail(velmar_cli::unknown("option", name, OPTION_NAMES));
    }
    if (!value) {
      if (i + 1 == args.size()) return fail(std::string(name) + " needs a value");
      // The next argument is taken whatever it looks like, so "--hold -1" gets as far as the range
      // check. Advancing `i` keeps it from being read again as an option.
      value = args[++i];
    }

    if (name == "--socket" || name == "--agent" || name == "--event") {
      if (value->empty()) return fail(std::string(name) + " needs a non-empty value");
      if (name == "--socket") {
        options.socket = std::string(*value);
      } else if (name == "--agent" && std::find(std::begin(AGENT_NAMES), std::end(AGENT_NAMES),
                                                *value) == std::end(AGENT_NAMES)) {
        return fail("--agent takes one of " + agent_list() + ", not \"" + std::string(*value) +
                    "\"" + velmar_cli::suggestion(*value, AGENT_NAMES));
      } else {
        (name == "--agent" ? options.agents : options.events).emplace_back(*value);
      }
    } else if (name == "--hold") {
      options.hold = parse_seconds(*value, 0, MAX_HOLD_SECONDS);
      // Tests for presence, not for zero: a hold of 0 is valid and differs from no hold.
      if (!options.hold) return fail(seconds_error(name, 0, MAX_HOLD_SECONDS, *value));
    } else if (name == "--ask-default") {
      if (*value != "none" && *value != "deny") {
        return fail("--ask-default takes none or deny, not \"" + std::string(*value) + "\"");
      }
      options.deny_on_timeout = *value == "deny";
    } else if (name == "--color") {
      if (*value == "auto") {
        options.color = ColorMode::kAuto;
      } else if (*value == "always") {
        options.color = ColorMode::kAlways;
      } else if (*value == "never") {
        options.color = ColorMode::kNever;
      } else {
        return fail("--color takes auto, always or never, not \"" + std::string(*value) + "\"");
      }
    } else if (name == "--ask-timeout") {
      // Goes through a local because ask_timeout is not optional and holds the default until a
      // valid value arrives.
      const auto limit = parse_seconds(*value, MIN_ASK_SECONDS, MAX_ASK_SECONDS);
      if (!limit) return fail(seconds_error(name, MIN_ASK_SECONDS, MAX_ASK_SECONDS, *value));
      options.ask_timeout = *limit;
    } else {
      auto json = parse_json_option(name, *value);
      if (!json) return fail(json.error());
      if (name == "--reply") {
        // The hook reads a Reply no deeper than it reads any JSON, the frame included.
        const std::size_t depth = nesting_depth(json.value());
        if (depth > velmar_protocol::MAX_OUTPUT_DEPTH) {
          return fail("--reply nests " + std::to_string(depth) + " levels deep; the hook takes " +
                      std::to_string(velmar_protocol::MAX_OUTPUT_DEPTH) +
                      " at most in an answer's output");
        }
        // A JSON null is stored as a value, so "--reply null" still counts as a reply, unlike
        // leaving the option out.
        options.reply_output = std::move(json.value());
      } else {
        options.ctl_reply = std::move(json.value());
      }
    }
  }
  return options;
}

}  // namespace monitor
