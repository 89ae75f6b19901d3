// The hook relay: one agent hook event to the application and the output for the agent.
#include "relay.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <variant>

#include "ancestry.h"
#include "event_input.h"
#include "exchange.h"
#include "large_buffer.h"

namespace relay {
namespace {

using velmar_protocol::Value;

constexpr std::string_view AGENTS[] = {"claude",   "codex",       "cursor", "gemini", "copilot",
                                       "opencode", "antigravity", "grok",   "t3"};

// The variables relayed to the application, in the order they are looked up.
constexpr const char* RELAYED_VARIABLES[] = {
    "TERM_PROGRAM",     "__CFBundleIdentifier", "CLAUDE_CODE_HOST_SESSION_ID",
    "CODEX_THREAD_ID",  "CURSOR_PROJECT_DIR",   "CLAUDE_CONFIG_DIR",
    "CODEX_HOME",
};

// Cursor events that get an explicit allow when the application gives no answer.
constexpr std::string_view FALLBACK_EVENTS[] = {"preToolUse", "beforeMCPExecution",
                                                "beforeShellExecution"};

// Fresh memory a big event may need, per byte of the event: the wide events (many small
// objects) need the most for their value, and the request comes on top.
constexpr std::size_t HEAP_PER_INPUT_BYTE = 7;

// The fallback line, exactly as the encoder writes {"permission":"allow"}.
constexpr std::string_view ALLOW_LINE = "{\"permission\":\"allow\"}\n";

// Writes every byte to fd, repeating short writes; a write error is ignored.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

}  // namespace

bool is_agent(std::string_view name) {
  for (std::string_view agent : AGENTS) {
    if (name == agent) return true;
  }
  return false;
}

bool complete_event_name(Value& event, std::optional<std::string_view> name) {
  // A name that is not UTF-8 cannot be written as a JSON string: the event stays as it is.
  if (!name || !velmar_protocol::is_valid_utf8(*name) || !event.is_object()) return false;
  velmar_protocol::Object& members = event.as_object();
  if (members.contains("hook_event_name") || members.contains("hookEventName")) return false;
  members.set("hook_event_name", Value(*name));
  return true;
}

bool permission_fallback(std::string_view app, const Value& event) {
  if (app != "cursor") return false;
  const Value* name = event.find("hook_event_name");
  if (name == nullptr || !name->is_string()) return false;
  for (std::string_view fallback_event : FALLBACK_EVENTS) {
    if (name->as_string() == fallback_event) return true;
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

  Value event;
  {
    const std::optional<EventBytes> input = read_event(STDIN_FILENO);
    if (!input) return 0;
    // The value read and the request written from a big event take several times its
    // size in fresh memory.
    if (input->view().size() >= LARGE_INPUT_BYTES) prepare_heap(HEAP_PER_INPUT_BYTE * input->view().size());
    auto parsed = velmar_protocol::parse(input->view());
    if (!parsed) return 0;
    event = std::move(parsed.value());
  }  // the raw bytes are released here
  complete_event_name(event, event_name);

  Ancestry ancestry = parent_chain();
  if (is_foreign(app, ancestry.parent_names, event)) return 0;
  const bool fallback = permission_fallback(app, event);

  velmar_protocol::RelayRequest request;
  request.app = std::string(app);
  request.ppids = std::move(ancestry.ppids);
  request.parent_names = std::move(ancestry.parent_names);
  request.env = environment_map();
  request.hook = std::move(event);

  const std::optional<velmar_protocol::AppFrame> frame = exchange(std::move(request));
  if (frame) {
    if (const auto* reply = std::get_if<velmar_protocol::Reply>(&*frame)) {
      // A reply without output means the application has nothing for the agent.
      if (reply->output) write_all(STDOUT_FILENO, velmar_protocol::encode(*reply->output));
      return 0;
    }
  }
  // No answer, or a Hold left unanswered.
  if (fallback) write_all(STDOUT_FILENO, ALLOW_LINE);
  return 0;
}

}  // namespace relay
