// The hook relay: one agent hook event to the application and the output for the agent.
#include "relay.h"

#include <unistd.h>

#include <cstdlib>
#include <new>
#include <utility>
#include <variant>

#include "ancestry.h"
#include "event_input.h"
#include "exchange.h"
#include "velmar_posix/write_all.h"
#include "velmar_protocol/json.h"

namespace relay {
namespace {

constexpr std::string_view AGENTS[] = {"claude",   "codex",       "cursor", "gemini", "copilot",
                                       "opencode", "antigravity", "grok",   "t3"};

// The variables relayed to the application, in the order they are looked up.
constexpr const char* RELAYED_VARIABLES[] = {
    "TERM_PROGRAM",    "__CFBundleIdentifier", "CLAUDE_CODE_HOST_SESSION_ID",
    "CODEX_THREAD_ID", "CURSOR_PROJECT_DIR",   "CLAUDE_CONFIG_DIR",
    "CODEX_HOME",
};

// Cursor events that get an explicit allow when the application gives no answer.
constexpr std::string_view FALLBACK_EVENTS[] = {"preToolUse", "beforeMCPExecution",
                                                "beforeShellExecution"};

// The fallback line, exactly as the encoder writes {"permission":"allow"}.
constexpr std::string_view ALLOW_LINE = "{\"permission\":\"allow\"}\n";

// The request around the event, and whether no answer means an explicit allow; nothing
// for an event that another host started, which is never relayed.
struct Envelope {
  velmar_protocol::RelayRequest request;
  bool fallback = false;
};

std::optional<Envelope> envelope_for(std::string_view app, const EventFacts& facts) {
  Ancestry ancestry = parent_chain();
  if (is_foreign(app, ancestry.parent_names, facts.names_foreign_host)) return std::nullopt;
  Envelope envelope;
  envelope.fallback = permission_fallback(app, facts.event_name);
  envelope.request.app = std::string(app);
  envelope.request.ppids = std::move(ancestry.ppids);
  envelope.request.parent_names = std::move(ancestry.parent_names);
  envelope.request.env = environment_map();
  return envelope;
}

// Prints what the agent gets for the final frame (or for none); returns the exit status.
int answer(const std::optional<velmar_protocol::AppFrame>& frame, bool fallback) {
  if (frame) {
    if (const auto* reply = std::get_if<velmar_protocol::Reply>(&*frame)) {
      // A reply without output means the application has nothing for the agent.
      if (reply->output) {
        // A write error has nowhere to be reported.
        static_cast<void>(
            velmar_posix::write_all(STDOUT_FILENO, velmar_protocol::encode(*reply->output)));
      }
      return 0;
    }
  }
  // No answer, or a Hold left unanswered.
  if (fallback) static_cast<void>(velmar_posix::write_all(STDOUT_FILENO, ALLOW_LINE));
  return 0;
}

// The relay of the event on standard input. `fallback` is set as soon as it is known.
int relay_event(std::string_view app, std::optional<std::string_view> event_name, bool& fallback) {
  std::optional<EventBytes> input = read_event(STDIN_FILENO);
  if (!input) return 0;
  std::optional<PreparedEvent> event = prepare_event(std::move(*input));
  if (!event) return 0;
  EventFacts facts = facts_of(event->scan);
  const std::optional<std::string_view> appended = name_to_append(facts, event_name);
  if (appended) facts.event_name = std::string(*appended);
  std::optional<Envelope> envelope = envelope_for(app, facts);
  if (!envelope) return 0;
  fallback = envelope->fallback;

  std::string own;
  const std::optional<std::string_view> line =
      write_request_line(event->text, event->scan, envelope->request, appended, own);
  std::optional<SentRequest> sent;
  if (line) sent = send_line(*line);
  // Sent or not, the line has done its work: its memory goes before the answer is awaited.
  event.reset();
  std::string().swap(own);
  std::optional<velmar_protocol::AppFrame> frame;
  if (sent) frame = final_frame(*sent);
  // Hung up before anything is printed: the application learns at once that the exchange
  // is over, however long the agent takes to read the output.
  sent.reset();
  return answer(frame, fallback);
}

}  // namespace

bool is_agent(std::string_view name) {
  for (std::string_view agent : AGENTS) {
    if (name == agent) return true;
  }
  return false;
}

bool permission_fallback(std::string_view app, std::optional<std::string_view> event_name) {
  if (app != "cursor" || !event_name) return false;
  for (std::string_view fallback_event : FALLBACK_EVENTS) {
    if (*event_name == fallback_event) return true;
  }
  return false;
}

velmar_protocol::EnvMap environment_map() {
  velmar_protocol::EnvMap env;
  for (const char* variable : RELAYED_VARIABLES) {
    const char* value = std::getenv(variable);
    if (value != nullptr && velmar_protocol::is_valid_utf8(value)) env.emplace(variable, value);
  }
  return env;
}

int run_relay(int argc, char** argv) {
  const std::string_view app = argv[1];
  const std::optional<std::string_view> event_name =
      argc > 2 ? std::optional<std::string_view>(argv[2]) : std::nullopt;
  bool fallback = false;
  try {
    return relay_event(app, event_name, fallback);
  } catch (const std::bad_alloc&) {
    // Out of memory anywhere is no answer: whatever was under way is dropped as the stack
    // unwinds (the connection included), and the agent gets what it gets without one.
    return answer(std::nullopt, fallback);
  }
}

}  // namespace relay
