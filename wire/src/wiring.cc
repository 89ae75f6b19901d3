// Our entries in an agent's settings.
#include "wiring.h"

#include <algorithm>
#include <map>
#include <utility>

#include "command.h"

namespace wire {
namespace {

using velmar_protocol::Array;
using velmar_protocol::fail;
using velmar_protocol::Member;
using velmar_protocol::Object;
using velmar_protocol::Value;

// The pointer is into agent.events and is good only as long as the agent is. Null means the agent
// has no event of that name.
const Event* find_event(const Agent& agent, std::string_view name) {
  for (const Event& event : agent.events) {
    if (event.name == name) return &event;
  }
  return nullptr;
}

// A missing value and one that is not a number both give nothing, so a limit written as a string
// counts as no limit. Integers become doubles, which is enough for comparing time limits.
std::optional<double> number_of(const Value* value) {
  if (value == nullptr) return std::nullopt;
  switch (value->kind()) {
    case Value::Kind::kUint: return static_cast<double>(value->as_uint());
    case Value::Kind::kInt: return static_cast<double>(value->as_int());
    case Value::Kind::kDouble: return value->as_double();
    default: return std::nullopt;
  }
}

// The member that holds the command line: "command", or Copilot's "bash".
const char* command_key(const Value& handler) {
  // Only a string counts, so a handler whose "command" is something else can still be known by its
  // "bash". With both as strings, "command" wins.
  if (!handler.is_object()) return nullptr;
  for (const char* key : {"command", "bash"}) {
    const Value* command = handler.find(key);
    if (command != nullptr && command->is_string()) return key;
  }
  return nullptr;
}

// The command as read: the command line's, or an exec form's program and "args".
CommandLine command_of(const Value& handler, const char* key) {
  // `key` must come from command_key on the same handler, which proves that the member exists and
  // is a string.
  const std::string& command = handler.find(key)->as_string();
  const Value* args = handler.find("args");
  // With an "args" list, "command" is the program alone and is not split, so a space in it belongs
  // to the path. Without the list the whole string is read as a command line.
  if (args != nullptr && args->is_array()) {
    CommandLine read;
    read.program = command;
    read.words = std::vector<std::string>{command};
    for (const Value& arg : args->as_array()) {
      if (!arg.is_string()) {
        // An argument that is not a string leaves the words unknown but the program known: the
        // handler can still be recognised as ours, and check_entries reports it as unreadable.
        read.words.reset();
        break;
      }
      read.words->push_back(arg.as_string());
    }
    return read;
  }
  return read_command_line(command);
}

// Ownership rests on the program alone, not on agent, event or arguments, so an entry of ours with
// wrong arguments is still found, updated or removed.
bool is_ours(const Value& handler, const HookProgram& ours) {
  const char* key = command_key(handler);
  return key != nullptr && ours.matches(command_of(handler, key).program);
}

// "timeoutSec" is used only when it stands alone; with both or neither the answer is "timeout".
// Reading and updating share this choice, so an update changes the member that was read and does
// not add a second one.
const char* timeout_key(const Value& handler) {
  return handler.find("timeoutSec") != nullptr && handler.find("timeout") == nullptr ? "timeoutSec"
                                                                                     : "timeout";
}

Value new_handler(const Agent& agent, std::string_view hook_path, const Event& event) {
  Object handler;
  if (agent.shape != Shape::kFlat) handler.set("type", "command");
  if (agent.named_handlers) handler.set("name", "velmar");
  handler.set(agent.shape == Shape::kBash ? "bash" : "command",
              hook_command(hook_path, agent.name, event.name));
  // Only a permission event waits for a person, so only its handler gets a limit; the others run
  // under the agent's default.
  if (event.permission) handler.set("timeout", agent.permission_timeout);
  return handler;
}

Value new_item(const Agent& agent, std::string_view hook_path, const Event& event) {
  Value handler = new_handler(agent, hook_path, event);
  // Only the grouped and unverified shapes wrap the handler in an object with a "hooks" list; in
  // the others the handler stands directly in the event's list.
  if (agent.shape != Shape::kGrouped && agent.shape != Shape::kUnverified) return handler;
  Object group;
  if (event.matcher != nullptr) group.set("matcher", event.matcher);
  group.set("hooks", Array{std::move(handler)});
  return group;
}

// Brings one handler of ours up to date for `event`.
void update(const Agent& agent, std::string_view hook_path, const Event& event, Value& handler) {
  // The handler must have passed is_ours, so that command_key is not null here. Members this
  // function does not set are left as they are.
  Object& object = handler.as_object();
  const char* key = command_key(handler);
  const Value* args = handler.find("args");
  if (args != nullptr && args->is_array()) {
    // In the exec form the path goes in bare, since "command" is not split into words there, and
    // the agent and event replace the whole "args" list.
    object.set(key, std::string(hook_path));
    object.set("args", Array{Value(agent.name), Value(event.name)});
  } else {
    // A line that already runs this hook for this event stays as written; the variables
    // set before the program stay in any case.
    const CommandLine read = read_command_line(object.find(key)->as_string());
    const std::vector<std::string> wanted{std::string(hook_path), std::string(agent.name),
                                          std::string(event.name)};
    // The words are compared, not the text, so a line that is quoted differently but reads the
    // same is not rewritten. A line that could not be read has no words, never equals `wanted`,
    // and is replaced.
    if (read.words != wanted) {
      object.set(key, read.prefix + hook_command(hook_path, agent.name, event.name));
    }
  }
  if (event.permission) {
    const char* limit = timeout_key(handler);
    const std::optional<double> now = number_of(handler.find(limit));
    // The limit is only ever raised. If permission_timeout were 600, a limit of 30 or a missing
    // one would become 600, while 900 would stay.
    if (!now || *now < agent.permission_timeout) object.set(limit, agent.permission_timeout);
  }
  // These are added only when absent, so a type or name already written is kept.
  if (agent.shape != Shape::kFlat && !object.contains("type")) object.set("type", "command");
  if (agent.named_handlers && !object.contains("name")) object.set("name", "velmar");
}

// A group: an object whose "hooks" is a list of handlers.
Array* group_handlers(Value& item) {
  // Null means the item is not a group; prune then tests the item itself as a handler.
  if (!item.is_object()) return nullptr;
  Value* handlers = item.find("hooks");
  return handlers != nullptr && handlers->is_array() ? &handlers->as_array() : nullptr;
}

Object without(const Object& object, std::string_view key) {
  Object out;
  out.reserve(object.size());
  for (const Member& member : object) {
    if (member.key != key) out.set(member.key, member.value);
  }
  return out;
}

// Takes our handlers out of one event's list, keeping the first when `keep` is given (it
// is then brought up to date). Groups this leaves empty go. Gives whether one was kept.
bool prune(Array& items, const std::function<void(Value&)>* keep, const HookProgram& ours) {
  // `kept` spans the whole list, so of several handlers of ours, even in different groups, the
  // first stays and the rest are dropped as duplicates.
  bool kept = false;
  Array out;
  out.reserve(items.size());
  for (Value& item : items) {
    if (Array* handlers = group_handlers(item)) {
      Array rest;
      bool dropped = false;
      for (Value& handler : *handlers) {
        if (!is_ours(handler, ours)) {
          rest.push_back(std::move(handler));
        } else if (keep != nullptr && !kept) {
          (*keep)(handler);
          kept = true;
          rest.push_back(std::move(handler));
        } else {
          dropped = true;
        }
      }
      *handlers = std::move(rest);
      // A group goes only when this pass took something out of it. One that was already empty was
      // not our doing and stays.
      if (dropped && handlers->empty()) continue;
      out.push_back(std::move(item));
    } else if (is_ours(item, ours)) {
      if (keep != nullptr && !kept) {
        (*keep)(item);
        kept = true;
        out.push_back(std::move(item));
      }
    } else {
      out.push_back(std::move(item));
    }
  }
  items = std::move(out);
  return kept;
}

// `keys` is the path of member names down to `value`. The names are views into the settings, so
// they hold only while those stay unchanged; what goes into an entry is copied.
void walk(const Value& value, const HookProgram& ours, std::vector<std::string_view>& keys,
          std::vector<HookEntry>& out) {
  if (value.is_array()) {
    for (const Value& element : value.as_array()) walk(element, ours, keys, out);
    return;
  }
  if (!value.is_object()) return;
  if (is_ours(value, ours)) {
    HookEntry entry;
    // The nearest name other than "hooks" is taken as the event. On the path hooks, PreToolUse,
    // hooks the search from the end skips the last name and gives PreToolUse. With no such name
    // the key stays empty.
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
      if (*key != "hooks") {
        entry.key = std::string(*key);
        break;
      }
    }
    const char* key = command_key(value);
    CommandLine read = command_of(value, key);
    entry.words = std::move(read.words);
    entry.prefix = std::move(read.prefix);
    entry.exec_form = value.find("args") != nullptr && value.find("args")->is_array();
    // This text is for messages only: arguments are joined with single spaces and not quoted, so
    // it need not read back as the same words.
    entry.command = value.find(key)->as_string();
    if (const Value* args = value.find("args"); args != nullptr && args->is_array()) {
      for (const Value& arg : args->as_array()) {
        entry.command += ' ';
        entry.command += arg.is_string() ? arg.as_string() : velmar_protocol::to_compact(arg);
      }
    }
    const Value* timeout = value.find(timeout_key(value));
    entry.timeout = number_of(timeout);
    // The limit is kept as written beside its number, so that a message can quote it exactly.
    if (timeout != nullptr) entry.timeout_text = velmar_protocol::to_compact(*timeout);
    out.push_back(std::move(entry));
    // A handler of ours is not searched further, so nothing nested inside it can give a second
    // entry.
    return;
  }
  for (const Member& member : value.as_object()) {
    // Each push is undone after the member's walk, so a sibling does not see this name in its
    // path.
    keys.push_back(member.key);
    walk(member.value, ours, keys, out);
    keys.pop_back();
  }
}

std::string quoted(std::string_view text) {
  std::string out;
  velmar_protocol::write_string(text, out);
  return out;
}

// A value on one line: objects with spaces inside their braces, lists without.
void inline_text(const Value& value, std::string& out) {
  // Empty objects and lists fall through to the compact writer, which avoids a "{  }" with nothing
  // between its spaces.
  if (value.is_object() && !value.as_object().empty()) {
    out += "{ ";
    bool first = true;
    for (const Member& member : value.as_object()) {
      if (!first) out += ", ";
      first = false;
      velmar_protocol::write_string(member.key, out);
      out += ": ";
      inline_text(member.value, out);
    }
    out += " }";
  } else if (value.is_array() && !value.as_array().empty()) {
    out += '[';
    bool first = true;
    for (const Value& element : value.as_array()) {
      if (!first) out += ", ";
      first = false;
      inline_text(element, out);
    }
    out += ']';
  } else {
    velmar_protocol::write_compact(value, out);
  }
}

}  // namespace

// Every depth of the settings is searched, not only the lists install writes to, so a handler of
// ours in an unexpected place is also found and can be reported.
std::vector<HookEntry> find_entries(const Value& settings, const HookProgram& ours) {
  std::vector<HookEntry> out;
  std::vector<std::string_view> keys;
  walk(settings, ours, keys, out);
  return out;
}

// Nothing is changed here. The checks run in three steps: each entry alone, then the counts per
// event gathered on the way, then the file as a whole. `entries` should come from find_entries on
// the same settings.
std::vector<Finding> check_entries(const Agent& agent, const Value& settings,
                                   const std::vector<HookEntry>& entries, const PathProbe& probe) {
  std::vector<Finding> findings;
  const auto problem = [&](std::string text) {
    findings.push_back({Finding::Severity::kProblem, std::move(text)});
  };
  const auto note = [&](std::string text) {
    findings.push_back({Finding::Severity::kNote, std::move(text)});
  };
  std::map<std::string, int> per_key;
  std::vector<std::string> foreign_keys;
  for (const HookEntry& entry : entries) {
    const std::string at =
        entry.key.empty() ? std::string("at the top level") : "under " + entry.key;
    // Without words there is nothing more to check. Such an entry is not added to per_key either,
    // so it does not count as wiring its event.
    if (!entry.words || entry.words->empty()) {
      problem(at + ": a command line velmar-wire cannot read: " + entry.command);
      continue;
    }
    const std::vector<std::string>& words = *entry.words;
    const std::string& program = words[0];
    // A relative path is not probed, because what it names depends on the folder and PATH of the
    // process that runs it.
    if (!program.starts_with("/")) {
      problem(at + ": the path " + program +
              " is relative; the agent may run it from another "
              "folder or with another PATH");
    } else {
      switch (probe(program)) {
        case PathState::kExecutable: break;
        case PathState::kMissing: problem(at + ": " + program + " does not exist"); break;
        case PathState::kNotExecutable: problem(at + ": " + program + " is not executable"); break;
      }
    }
    // The words are expected as program, agent, event. Each position is checked by itself, so one
    // entry can give several findings.
    if (words.size() < 2 || words[1] != agent.name) {
      problem(at + ": the hook runs as agent " + (words.size() < 2 ? "(none)" : quoted(words[1])) +
              ", not " + quoted(agent.name));
    }
    if (words.size() < 3) {
      problem(at + ": no event argument; the key " + quoted(entry.key) +
              " should follow the agent");
    } else if (words[2] != entry.key) {
      problem(at + ": the event argument " + quoted(words[2]) + " differs from its key " +
              quoted(entry.key));
    }
    if (words.size() > 3) problem(at + ": more arguments than the agent and the event");
    // A variable set before the program applies to this hook alone, which is why it is a note
    // about the entry and not a problem.
    if (const std::optional<std::string> socket = assigned_in(entry.prefix, "VELMAR_SOCKET")) {
      note(at + ": the command sets VELMAR_SOCKET=" + *socket +
           ", so this hook talks to that socket, not to the one in effect below");
    }
    const Event* event = find_event(agent, entry.key);
    if (event == nullptr) {
      foreign_keys.push_back(entry.key);
    } else if (event->permission && agent.permission_timeout > 0) {
      const std::string unit = " " + std::string(agent.timeout_unit);
      if (!entry.timeout) {
        // A missing limit is a problem only if the agent's own default is shorter than a
        // permission needs; a default that is long enough passes in silence.
        if (agent.default_timeout < agent.permission_timeout) {
          problem(at + ": no time limit, so " + std::string(agent.title) +
                  " kills the hook after its default, before a person can decide; write " +
                  std::to_string(agent.permission_timeout) + unit);
        }
      } else if (*entry.timeout < agent.permission_timeout) {
        problem(at + ": the time limit " + entry.timeout_text + unit +
                " is shorter than a person needs (the hook may wait 591 s for a decision); write " +
                std::to_string(agent.permission_timeout) + unit);
      }
    }
    // An entry is counted even when problems were found in it, so a badly wired event is not also
    // listed as not wired.
    ++per_key[entry.key];
  }
  for (const auto& [key, count] : per_key) {
    if (count > 1) {
      problem("under " + key + ": the hook is wired " + std::to_string(count) +
              " times, so each event reaches Velmar " + std::to_string(count) + " times");
    }
  }
  for (const std::string& key : foreign_keys) {
    note("under " + key + ": an event velmar-wire does not wire");
  }
  // With no entries at all the list of missing events would name every event, so it is given only
  // once something is wired.
  if (!entries.empty() && agent.shape != Shape::kUnverified) {
    std::string missing;
    for (const Event& event : agent.events) {
      if (!per_key.contains(std::string(event.name))) {
        missing += missing.empty() ? "" : ", ";
        missing += event.name;
      }
    }
    if (!missing.empty()) note("not wired: " + missing + " (velmar-wire install adds them)");
  }
  if (settings.is_object()) {
    for (const Member& member : settings.as_object()) {
      // An empty list means the agent has no restriction on top-level names, not that none is
      // allowed.
      if (agent.allowed_top_level.empty()) break;
      bool allowed = false;
      for (std::string_view name : agent.allowed_top_level) allowed = allowed || name == member.key;
      if (!allowed) {
        problem("the top-level member " + quoted(member.key) + " makes " +
                std::string(agent.title) +
                " reject the whole file (only \"hooks\" and \"description\" may stand)");
      }
    }
    if (agent.versioned && !entries.empty() && !settings.as_object().contains("version")) {
      problem(std::string(agent.title) + " wants \"version\": 1 in this file");
    }
  }
  if (!entries.empty() && agent.name == "codex") {
    note("Codex runs new or changed hooks only once they are trusted: open /hooks in Codex");
  }
  if (agent.shape == Shape::kUnverified) {
    note(
        "Antigravity's hook format is unverified: two shapes are reported for different agy "
        "versions, and a report says a PreToolUse hook without a decision blocks the tool");
  }
  return findings;
}

// `settings` must be an object. Success gives whether anything changed, so a run that finds all up
// to date gives false. Only lists of the agent's own events are visited; a handler of ours under
// another event stays where it is.
velmar_protocol::Result<bool, std::string> install(const Agent& agent, std::string_view hook_path,
                                                   Value& settings) {
  // All edits go to a copy, so a failure partway, at the third event for instance, leaves the
  // caller's settings as they were.
  Value work = settings;
  // The root is rebuilt so that "version" is set before the other members. A version already
  // present is kept, whatever its value.
  if (agent.versioned && !work.as_object().contains("version")) {
    Object root;
    root.reserve(work.as_object().size() + 1);
    root.set("version", 1);
    for (const Member& member : work.as_object()) root.set(member.key, member.value);
    work = std::move(root);
  }
  if (!work.as_object().contains("hooks")) work.as_object().set("hooks", Object{});
  // The reference points into the root of `work`, so it is taken only after the root has got its
  // last member.
  Value& hooks = *work.find("hooks");
  if (!hooks.is_object()) return fail(std::string("its \"hooks\" is not an object"));
  const HookProgram ours(hook_path);
  for (const Event& event : agent.events) {
    if (!hooks.as_object().contains(event.name))
      hooks.as_object().set(std::string(event.name), Array{});
    Value& list = *hooks.find(event.name);
    // A value of another type is refused instead of replaced, since overwriting it would lose what
    // the user wrote.
    if (!list.is_array()) {
      return fail("its \"hooks\" member " + quoted(event.name) + " is not a list");
    }
    const std::function<void(Value&)> keep = [&](Value& handler) {
      update(agent, hook_path, event, handler);
    };
    // If a handler of ours exists, prune has already updated it in place and dropped its
    // duplicates, so a new item is added only when none was kept.
    if (!prune(list.as_array(), &keep, ours))
      list.as_array().push_back(new_item(agent, hook_path, event));
  }
  const bool changed = !(work == settings);
  settings = std::move(work);
  return changed;
}

// `settings` must be an object. True means that what remains is no more than install's own frame,
// so nothing else in the file would be lost with it; an object with no members gives true as well.
bool remove(const Agent& agent, Value& settings, const HookProgram& ours) {
  Object& root = settings.as_object();
  Value* hooks = root.find("hooks");
  if (hooks != nullptr && hooks->is_object() && !hooks->as_object().empty()) {
    Object kept;
    for (Member& member : hooks->as_object()) {
      if (member.value.is_array()) {
        const std::size_t before = member.value.as_array().size();
        prune(member.value.as_array(), nullptr, ours);
        // An event goes only if its list had items and pruning took the last one. A list that was
        // empty before stays, and so does a value that is not a list.
        if (before > 0 && member.value.as_array().empty()) continue;
      }
      kept.set(member.key, std::move(member.value));
    }
    if (kept.empty()) {
      // From here `root` and `hooks` refer to contents that have been replaced, so the loop below
      // asks `settings` for its object again.
      settings = without(root, "hooks");
    } else {
      *hooks = std::move(kept);
    }
  }
  for (const Member& member : settings.as_object()) {
    // With a versioned agent, {"version": 1} alone gives true; any other member, or an event left
    // in "hooks", gives false.
    const bool wires =
        (member.key == "version" && agent.versioned) ||
        (member.key == "hooks" && member.value.is_object() && member.value.as_object().empty());
    if (!wires) return false;
  }
  return true;
}

bool only_install_wrote(const Agent& agent, std::string_view text,
                        const std::vector<HookEntry>& entries) {
  // The first entry supplies the hook path to rebuild with, so without a readable one there is
  // nothing to compare.
  if (entries.empty() || !entries.front().words || entries.front().words->empty()) return false;
  // The whole text must match byte for byte: an added hook, a changed limit or even other spacing
  // gives false.
  return text == settings_text(wiring_value(agent, entries.front().words->front()));
}

Value wiring_value(const Agent& agent, std::string_view hook_path) {
  Value settings = Object{};
  // Starting from an empty object, install creates "hooks" and every list itself, so neither of
  // its type errors can occur and the result can be dropped.
  auto done = install(agent, hook_path, settings);
  (void)done;
  return settings;
}

// `value` must be an object. Members of a non-empty inner object get a line each, with their
// values lined up; everything else goes on one line.
std::string snippet_text(const Value& value) {
  std::string out = "{\n";
  bool first = true;
  for (const Member& member : value.as_object()) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    velmar_protocol::write_string(member.key, out);
    out += ": ";
    if (!member.value.is_object() || member.value.as_object().empty()) {
      inline_text(member.value, out);
      continue;
    }
    std::size_t width = 0;
    for (const Member& inner : member.value.as_object()) {
      // The width counts the quotes and the colon: "PreToolUse" needs 13 and "Stop" 7, so the
      // shorter name is padded with six spaces.
      width = std::max(width, quoted(inner.key).size() + 1);
    }
    out += "{\n";
    bool first_inner = true;
    for (const Member& inner : member.value.as_object()) {
      if (!first_inner) out += ",\n";
      first_inner = false;
      std::string name = quoted(inner.key) + ":";
      name.resize(width, ' ');
      out += "    " + name + " ";
      inline_text(inner.value, out);
    }
    out += "\n  }";
  }
  out += "\n}\n";
  return out;
}

std::vector<std::string> snippets(const Agent& agent, std::string_view hook_path) {
  switch (agent.shape) {
    case Shape::kNone: return {};
    case Shape::kPlugin: return {plugin_text(hook_path, "~/" + std::string(agent.home_file))};
    case Shape::kUnverified: {
      Object named;
      // The second snippet puts the events under "velmar" instead of "hooks". Here an event
      // without a matcher has its handler directly in the list, while new_item would wrap it in a
      // group.
      for (const Event& event : antigravity_named_events()) {
        Value handler = new_handler(agent, hook_path, event);
        if (event.matcher == nullptr) {
          named.set(std::string(event.name), Array{std::move(handler)});
        } else {
          Object group;
          group.set("matcher", event.matcher);
          group.set("hooks", Array{std::move(handler)});
          named.set(std::string(event.name), Array{Value(std::move(group))});
        }
      }
      Object top;
      top.set("velmar", std::move(named));
      return {snippet_text(wiring_value(agent, hook_path)), snippet_text(Value(std::move(top)))};
    }
    default: return {snippet_text(wiring_value(agent, hook_path))};
  }
}

// only_install_wrote compares files with this exact output, so a change of layout here makes files
// written before it stop matching.
std::string settings_text(const Value& settings) {
  std::string out;
  velmar_protocol::write_indented(settings, out);
  out += '\n';
  return out;
}

// --- The OpenCode plugin --------------------------------------------------------------------

std::string plugin_text(std::string_view hook_path, std::string_view shown_path) {
  std::string out;
  // The order of these two lines matters: is_our_plugin looks for a comment on the first line and
  // the marker at the start of the second.
  out += "// " + std::string(shown_path) + "\n";
  out += std::string(PLUGIN_MARKER) + " `velmar-wire remove opencode` deletes this file.\n";
  out += R"js(import { spawn } from "node:child_process";

const VELMAR_HOOK = )js";
  // The path is written as a JSON string, which is also a JavaScript literal, so quotes and
  // backslashes in it are escaped and plugin_hook_path can parse it back.
  velmar_protocol::write_string(hook_path, out);
  // The ";" and line end right after the literal are what plugin_hook_path searches for. In the
  // script, a hook that cannot start or prints no JSON resolves to null, and only an answer whose
  // decision is "deny" stops the tool.
  out += R"js(;
const FORWARDED = new Set(["session.created", "session.idle", "session.error",
                           "permission.asked", "permission.replied"]);

function relay(event, payload) {
  return new Promise((resolve) => {
    const child = spawn(VELMAR_HOOK, ["opencode", event], { stdio: ["pipe", "pipe", "ignore"] });
    let out = "";
    child.stdout.on("data", (chunk) => { out += chunk; });
    child.on("error", () => resolve(null));
    child.stdin.on("error", () => {}); // the hook may exit before reading all of a large event
    child.on("close", () => {
      try { resolve(out.trim() ? JSON.parse(out) : null); } catch { resolve(null); }
    });
    child.stdin.end(JSON.stringify(payload));
  });
}

export const Velmar = async ({ directory }) => ({
  event: async ({ event }) => {
    if (FORWARDED.has(event.type)) {
      await relay(event.type, { cwd: directory, properties: event.properties });
    }
  },
  "tool.execute.before": async (input, output) => {
    const answer = await relay("tool.execute.before", {
      cwd: directory, session_id: input.sessionID, call_id: input.callID,
      tool_name: input.tool, tool_input: output.args,
    });
    // A deny stops the tool: OpenCode gives the model the error's message.
    if (answer && answer.decision === "deny") {
      const reason = typeof answer.reason === "string" ? answer.reason : "";
      throw new Error(reason || "Denied by Velmar");
    }
  },
});
)js";
  return out;
}

bool is_our_plugin(std::string_view text) {
  // The marker is the second line, under the comment naming the file.
  const std::size_t end = text.find('\n');
  // The npos test must come before substr: npos + 1 wraps to 0, and the first line would be tested
  // in place of the second.
  return text.starts_with("// ") && end != std::string_view::npos &&
         text.substr(end + 1).starts_with(PLUGIN_MARKER);
}

std::optional<std::string> plugin_hook_path(std::string_view text) {
  // The leading line break makes the search match only at the start of a line; text that merely
  // mentions the constant further along a line is passed over.
  constexpr std::string_view prefix = "\nconst VELMAR_HOOK = ";
  const std::size_t at = text.find(prefix);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + prefix.size();
  // A JSON string cannot hold a raw line break, so a ";" inside the path does not end the literal
  // early.
  const std::size_t end = text.find(";\n", start);
  if (end == std::string_view::npos) return std::nullopt;
  // Parsing undoes the escapes. If an edit has put something other than one string here, there is
  // no path to give.
  auto literal = velmar_protocol::parse(text.substr(start, end - start));
  if (!literal || !literal.value().is_string()) return std::nullopt;
  return literal.value().as_string();
}

}  // namespace wire
