// Putting our entries in and taking them out of made settings.
#include "wiring.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "strict_json.h"
#include "testing/fake_peer.h"

namespace wire {
namespace {

using velmar_protocol::Array;
using velmar_protocol::Object;
using velmar_protocol::Value;

constexpr std::string_view HOOK = "/opt/velmar/bin/velmar-hook";

Value json(std::string_view text) {
  auto parsed = velmar_protocol::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? parsed.value() : Value();
}

// Random settings as users and agents leave them: other members and values of every kind,
// other hooks on our events and on others (some with names close to velmar-hook's), and
// stale entries of ours (an old path, a versioned name, a link to the hook under another
// name, variables set before the program, another event argument, a short time limit, the
// same entry twice). Event lists are never empty
// and "hooks" is never an empty object: remove cannot tell those from what it empties. A
// file with a "version" (Cursor's, Copilot's) has it from the start, as the agents write
// it: install adds one where it is missing, and remove leaves it.
class Maker {
 public:
  Maker(unsigned seed, std::string link) : random_(seed), link_(std::move(link)) {}

  Value settings(const Agent& agent) {
    Object root;
    if (agent.versioned) root.set("version", 1);
    const int members = pick(0, 4);
    for (int i = 0; i < members; ++i) root.set(key(), value(2));
    if (chance(3, 4)) {
      Object hooks;
      const int events = pick(1, 5);
      for (int i = 0; i < events; ++i) {
        const bool ours = chance(1, 2) && !agent.events.empty();
        const std::string event =
            ours
                ? std::string(agent.events[pick(0, static_cast<int>(agent.events.size()) - 1)].name)
                : "Other" + std::to_string(pick(0, 3));
        Array list;
        const int items = pick(1, 3);
        for (int j = 0; j < items; ++j) list.push_back(item(agent, event));
        hooks.set(event, std::move(list));
      }
      root.set("hooks", std::move(hooks));
    }
    for (int i = pick(0, 2); i > 0; --i) root.set(key(), value(1));
    return root;
  }

  bool stale = false;  // whether settings() put in an entry of ours

 private:
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  bool chance(int in, int of) { return pick(1, of) <= in; }

  std::string key() {
    static const char* const KEYS[] = {"model", "env",  "permissions", "théme",       "a\"b",
                                       "",      "x\\y", "statusLine",  "hooksConfig", "enabled"};
    return KEYS[pick(0, 9)];
  }

  Value value(int depth) {
    switch (pick(0, depth > 0 ? 8 : 6)) {
      case 0: return Value();
      case 1: return Value(chance(1, 2));
      case 2: return Value(pick(-1000, 1000));
      case 3: return Value(static_cast<std::uint64_t>(18446744073709551615ull));
      case 4: return Value(pick(-5000, 5000) / 8.0);
      case 5: return Value("line\nbreak \"quoted\" \u00e9 \U0001F600");
      case 6: return Value(key());
      case 7: {
        Array array;
        for (int i = pick(0, 3); i > 0; --i) array.push_back(value(depth - 1));
        return array;
      }
      default: {
        Object object;
        for (int i = pick(0, 3); i > 0; --i) object.set(key(), value(depth - 1));
        return object;
      }
    }
  }

  Value handler(const Agent& agent, const std::string& event) {
    Object handler;
    static const char* const OTHERS[] = {"/usr/bin/other-tool", "/x/velmar-hook.sh",
                                         "/x/velmar-hooks", "VELMAR_SOCKET=/s /usr/bin/other"};
    std::string command = std::string(OTHERS[pick(0, 3)]) + " " + event;
    if (chance(1, 3)) {
      stale = true;
      const std::string paths[] = {"/old/velmar-hook", "/opt/velmar/bin/velmar-hook",
                                   "/opt/velmar-hook-1.2", link_,
                                   "VELMAR_SOCKET=/run/v.sock A='b c' /old/velmar-hook"};
      command = paths[pick(0, 4)] + " " + std::string(agent.name) + " " +
                (chance(1, 2) ? event : "Wrong");
    }
    if (agent.shape != Shape::kFlat) handler.set("type", "command");
    handler.set(agent.shape == Shape::kBash ? "bash" : "command", command);
    if (chance(1, 2)) handler.set("timeout", pick(1, 900));
    return handler;
  }

  Value item(const Agent& agent, const std::string& event) {
    if (agent.shape != Shape::kGrouped) return handler(agent, event);
    Object group;
    if (chance(1, 2)) group.set("matcher", chance(1, 2) ? "Bash" : "*");
    Array handlers;
    for (int i = pick(1, 3); i > 0; --i) handlers.push_back(handler(agent, event));
    group.set("hooks", std::move(handlers));
    return group;
  }

  std::mt19937 random_;
  std::string link_;
};

TEST(Wiring, InstallTwiceChangesNothingAndRemoveGivesTheStartBack) {
  // The hook being wired, and a link to it under a name that is not velmar-hook's.
  testing_support::TempDir dir;
  const std::string hook = dir.path() + "/vh";
  std::ofstream(hook) << "#!/bin/sh\n";
  const std::string link = dir.path() + "/relay";
  ASSERT_EQ(::symlink(hook.c_str(), link.c_str()), 0);
  const HookProgram ours(hook);
  for (const Agent& agent : agents()) {
    if (agent.shape != Shape::kGrouped && agent.shape != Shape::kFlat &&
        agent.shape != Shape::kBash)
      continue;
    for (unsigned seed = 0; seed < 300; ++seed) {
      SCOPED_TRACE(std::string(agent.name) + " seed " + std::to_string(seed));
      Maker maker(seed, link);
      const Value start = maker.settings(agent);
      SCOPED_TRACE(velmar_protocol::to_compact(start));

      Value once = start;
      ASSERT_TRUE(install(agent, hook, once));
      const std::string text = settings_text(once);
      // What is written reads back strictly as the same value.
      auto read_back = strict_parse(text);
      ASSERT_TRUE(read_back) << read_back.error();
      ASSERT_EQ(read_back.value(), once);

      Value twice = read_back.value();
      auto changed = install(agent, hook, twice);
      ASSERT_TRUE(changed);
      EXPECT_FALSE(changed.value());
      EXPECT_EQ(settings_text(twice), text);

      // Every event of ours once, in order after what stood there.
      const std::vector<HookEntry> entries = find_entries(once, ours);
      for (const Event& event : agent.events) {
        int count = 0;
        for (const HookEntry& entry : entries) {
          if (entry.key == event.name) {
            ++count;
            ASSERT_TRUE(entry.words);
            EXPECT_EQ(entry.words->at(0), hook);
            EXPECT_EQ(entry.words->at(2), event.name);
            if (event.permission) {
              EXPECT_GE(entry.timeout.value_or(0), agent.permission_timeout);
            }
          }
        }
        EXPECT_EQ(count, 1) << event.name;
      }

      Value removed = once;
      remove(agent, removed, ours);
      Value expected = start;
      remove(agent, expected, ours);
      EXPECT_EQ(removed, expected);
      if (!maker.stale) {
        EXPECT_EQ(removed, start);
      }
      EXPECT_TRUE(find_entries(removed, ours).empty());
    }
  }
}

TEST(Wiring, UpdatesOurEntriesInPlaceInTheirOwnForm) {
  struct Case {
    const char* agent;
    std::string_view start;
    std::string_view pointer;
    std::string_view want;  // the value at pointer after install
  };
  const Case cases[] = {
      // The exec form stays one.
      {"claude",
       R"({"hooks": {"PreToolUse": [{"hooks": [{"type": "command", )"
       R"("command": "/old/velmar-hook", "args": ["claude", "PreToolUse"], "timeout": 900}]}]}})",
       "/hooks/PreToolUse/0/hooks/0",
       R"({"type": "command", "command": "/opt/velmar/bin/velmar-hook", "args": ["claude", )"
       R"("PreToolUse"], "timeout": 900})"},
      // Copilot's other name for the time limit.
      {"copilot",
       R"({"hooks": {"preToolUse": [{"type": "command", )"
       R"("bash": "/old/velmar-hook copilot preToolUse", "timeoutSec": 5}]}})",
       "/hooks/preToolUse/0",
       R"({"type": "command", "bash": "/opt/velmar/bin/velmar-hook copilot preToolUse", )"
       R"("timeoutSec": 600})"},
      // Gemini's name and matcher; a group shared with another hook stays shared.
      {"gemini",
       R"({"hooks": {"BeforeTool": [{"matcher": "run_shell", "hooks": [{"type": "command", )"
       R"("command": "/x"}, {"type": "command", )"
       R"("command": "velmar-hook gemini BeforeTool"}]}]}})",
       "/hooks/BeforeTool",
       R"([{"matcher": "run_shell", "hooks": [{"type": "command", "command": "/x"}, )"
       R"({"type": "command", "command": "/opt/velmar/bin/velmar-hook gemini BeforeTool", )"
       R"("timeout": 600000, "name": "velmar"}]}])"},
      // Variables set before the program stay as written, and so does a line that needs
      // no change.
      {"grok",
       R"({"hooks": {"Stop": [{"hooks": [{"type": "command", )"
       R"("command": "VELMAR_SOCKET='/run/v.sock' /old/velmar-hook grok Stop"}]}]}})",
       "/hooks/Stop/0/hooks/0/command",
       R"("VELMAR_SOCKET='/run/v.sock' /opt/velmar/bin/velmar-hook grok Stop")"},
      {"grok",
       R"({"hooks": {"Stop": [{"hooks": [{"type": "command", )"
       R"("command": "X=1  '/opt/velmar/bin/velmar-hook' grok Stop"}]}]}})",
       "/hooks/Stop/0/hooks/0/command", R"("X=1  '/opt/velmar/bin/velmar-hook' grok Stop")"},
      // Cursor's version goes first when missing.
      {"cursor", R"({"hooks": {}})", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    Value settings = json(c.start);
    ASSERT_TRUE(install(*find_agent(c.agent), HOOK, settings));
    if (c.pointer.empty()) {
      EXPECT_EQ(settings.as_object().begin()->key, "version");
      continue;
    }
    const Value* got = settings.pointer(c.pointer);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, json(c.want)) << velmar_protocol::to_compact(*got);
  }
}

TEST(Wiring, RefusesASettingsShapeItDoesNotKnow) {
  for (std::string_view start : {R"({"hooks": null})", R"({"hooks": {"Stop": {"x": 1}}})"}) {
    Value settings = json(start);
    const Value before = settings;
    EXPECT_FALSE(install(*find_agent("claude"), HOOK, settings)) << start;
    EXPECT_EQ(settings, before);
  }
}

TEST(Plugin, IsRecognisedByItsMarkerAndNamesItsHook) {
  const std::string text = plugin_text("/a b/velmar-hook", "~/.config/opencode/plugins/velmar.js");
  EXPECT_TRUE(is_our_plugin(text));
  EXPECT_EQ(plugin_hook_path(text), "/a b/velmar-hook");
  EXPECT_FALSE(is_our_plugin("export const Mine = {};\n// Written by velmar-wire: late\n"));
  EXPECT_NE(text.find("throw new Error"), std::string::npos);
}

}  // namespace
}  // namespace wire
