// Tests for the ancestor walk, the system's process queries and the foreign-host test.
#include "ancestry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "process_query.h"
#include "relay.h"
#include "testing/fake_peer.h"
#include "testing/scoped_env.h"

extern char** environ;

namespace relay {
namespace {

using testing_support::ScopedEnv;
using velmar_protocol::Value;

// One process of a fake process table: what each of the two queries answers for it.
struct FakeProcess {
  std::optional<std::uint32_t> parent;  // nothing: the query fails
  std::optional<std::string> name;      // nothing: the query fails
};
using FakeTable = std::map<std::uint32_t, FakeProcess>;

// The walk takes plain function pointers, so the table in use sits here.
const FakeTable* g_table = nullptr;
int g_parent_queries = 0;
int g_name_queries = 0;
bool g_asked_for_zero = false;

std::optional<std::uint32_t> fake_parent_of(std::uint32_t pid) {
  ++g_parent_queries;
  if (pid == 0) g_asked_for_zero = true;
  auto it = g_table->find(pid);
  if (it == g_table->end()) return std::nullopt;
  return it->second.parent;
}

// Counts a name query, and a parent query when the walk asks for the parent too.
process_query::Facts fake_facts_of(std::uint32_t pid, bool with_parent) {
  ++g_name_queries;
  if (pid == 0) g_asked_for_zero = true;
  process_query::Facts facts;
  if (auto it = g_table->find(pid); it != g_table->end()) facts.name = it->second.name;
  if (with_parent) facts.parent = fake_parent_of(pid);
  return facts;
}

Ancestry walk(std::uint32_t self, const FakeTable& table) {
  g_table = &table;
  g_parent_queries = 0;
  g_name_queries = 0;
  g_asked_for_zero = false;
  Ancestry got = parent_chain(self, ProcessQueries{fake_parent_of, fake_facts_of});
  g_table = nullptr;
  return got;
}

// A straight chain from `self`: self -> first -> first-1 -> ... down to `last`, each
// named "p<pid>", and `last` reporting parent 0.
FakeTable chain(std::uint32_t self, std::uint32_t first, std::uint32_t last) {
  FakeTable table;
  table[self] = {first, "self"};
  for (std::uint32_t pid = first; pid >= last; --pid) {
    table[pid] = {pid == last ? 0 : pid - 1, "p" + std::to_string(pid)};
  }
  return table;
}

TEST(AncestryWalk, FollowsTheStopAndSkipRules) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    FakeTable table;
    Ancestry want;
    int parent_queries;
    int name_queries;
  };
  const Case cases[] = {
      {"direct parent is process 1, which reports parent 0",
       {{100, {1, "hook"}}, {1, {0, "launchd"}}},
       {{1}, {"launchd"}},
       2,
       1},
      {"own parent query fails", {}, {}, 1, 0},
      {"own parent is 0", {{100, {0, "hook"}}}, {}, 1, 0},
      {"a process that is its own parent is recorded once",
       {{100, {50, "hook"}}, {50, {50, "loop"}}},
       {{50}, {"loop"}},
       2,
       1},
      {"a failed parent query ends the walk, keeping what was gathered",
       {{100, {10, "hook"}}, {10, {20, "a"}}, {20, {std::nullopt, "b"}}},
       {{10, 20}, {"a", "b"}},
       3,
       2},
      {"a failed name query between two recorded ancestors leaves no gap",
       {{100, {10, "hook"}}, {10, {20, "a"}}, {20, {30, std::nullopt}}, {30, {0, "c"}}},
       {{10, 30}, {"a", "c"}},
       4,
       3},
      {"a name that is not UTF-8 is skipped, the walk goes through it",
       {{100, {10, "hook"}}, {10, {20, "\xff\xfe"s}}, {20, {0, "zsh"}}},
       {{20}, {"zsh"}},
       3,
       2},
      {"names made only of NULs, or empty, are skipped",
       {{100, {10, "hook"}}, {10, {20, "\0\0\0"s}}, {20, {30, ""}}, {30, {0, "init"}}},
       {{30}, {"init"}},
       4,
       3},
      {"trailing NULs are trimmed, inner ones kept",
       {{100, {10, "hook"}}, {10, {20, "zsh\0\0"s}}, {20, {0, "a\0b\0"s}}},
       {{10, 20}, {"zsh", "a\0b"s}},
       3,
       2},
      {"a chain deeper than 8 gives exactly the 8 nearest ancestors",
       chain(100, 99, 80),
       {{99, 98, 97, 96, 95, 94, 93, 92}, {"p99", "p98", "p97", "p96", "p95", "p94", "p93", "p92"}},
       8,
       8},
      {"a chain of exactly 8 is recorded whole; the eighth's parent is never asked",
       chain(100, 8, 1),
       {{8, 7, 6, 5, 4, 3, 2, 1}, {"p8", "p7", "p6", "p5", "p4", "p3", "p2", "p1"}},
       8,
       8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Ancestry got = walk(100, c.table);
    EXPECT_EQ(got.ppids, c.want.ppids);
    EXPECT_EQ(got.parent_names, c.want.parent_names);
    EXPECT_EQ(g_parent_queries, c.parent_queries);
    EXPECT_EQ(g_name_queries, c.name_queries);
    EXPECT_FALSE(g_asked_for_zero) << "process 0 must never be queried";
  }
}

// The real queries of this system, against processes whose names and parents are known.
class AncestryProcessQuery : public ::testing::Test {
 protected:
  // Starts `target` under the name `name` (a copy of it), with `args`. Not a symbolic link:
  // macOS names a process after the file that the link leads to.
  pid_t spawn_named(const std::string& name, const char* target, std::vector<std::string> args) {
    const std::string copy = dir_.path() + "/" + name;
    std::error_code error;
    if (!std::filesystem::copy_file(target, copy, error)) return -1;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(copy.c_str()));
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, copy.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    children_.push_back(pid);
    return pid;
  }

  void TearDown() override {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // The name query answers once the child has exec'd; until then it shows our name. Waits
  // for a name that starts with `start`.
  static std::optional<std::string> name_after_exec(pid_t pid, const std::string& start) {
    std::optional<std::string> name;
    for (int i = 0; i < 200; ++i) {
      name = process_query::name_of(static_cast<std::uint32_t>(pid));
      if (name && name->starts_with(start)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return name;
  }

  testing_support::TempDir dir_;
  std::vector<pid_t> children_;
};

TEST_F(AncestryProcessQuery, ReportsThisProcessAndItsParent) {
  EXPECT_EQ(process_query::self(), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(process_query::parent_of(process_query::self()),
            static_cast<std::uint32_t>(::getppid()));
}

TEST_F(AncestryProcessQuery, ParsesNamesWithSpacesAndParentheses) {
  // Names that imitate the fields after them: read from the first ')', the parent would
  // come out as 1.
  for (const std::string name : {"x) S 1 (y", "a\n) R 1 (\n"}) {
    SCOPED_TRACE(name);
    const pid_t child = spawn_named(name, "/bin/sleep", {"30"});
    ASSERT_GT(child, 0);
    EXPECT_EQ(name_after_exec(child, name), name);
    EXPECT_EQ(process_query::parent_of(static_cast<std::uint32_t>(child)),
              static_cast<std::uint32_t>(::getpid()));
  }
}

TEST_F(AncestryProcessQuery, ReportsTheBeginningOfALongName) {
  // Linux keeps the first 15 bytes of a name, macOS the first 32: the answer is that
  // beginning, with nothing after it.
  const std::string name = "long-name-" + std::string(40, 'x');
  const pid_t child = spawn_named(name, "/bin/sleep", {"30"});
  ASSERT_GT(child, 0);
  const std::optional<std::string> got = name_after_exec(child, "long-name-");
  ASSERT_TRUE(got.has_value());
  EXPECT_GE(got->size(), 15u);
  EXPECT_TRUE(name.starts_with(*got)) << *got;
}

TEST_F(AncestryProcessQuery, AnswersEachQueryForTheProcessAsked) {
  // A name query followed by a parent query for another process, and the reverse: no
  // answer depends on an earlier query.
  const pid_t child = spawn_named("kid", "/bin/sleep", {"30"});
  ASSERT_GT(child, 0);
  ASSERT_EQ(name_after_exec(child, "kid"), "kid");
  EXPECT_EQ(process_query::parent_of(process_query::self()),
            static_cast<std::uint32_t>(::getppid()));
  EXPECT_EQ(process_query::parent_of(static_cast<std::uint32_t>(child)),
            static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(process_query::parent_of(static_cast<std::uint32_t>(child)),
            static_cast<std::uint32_t>(::getpid()));
}

TEST_F(AncestryProcessQuery, FailsForAProcessThatDoesNotExist) {
  const pid_t child = spawn_named("gone", "/usr/bin/true", {});
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  children_.clear();
  EXPECT_EQ(process_query::parent_of(static_cast<std::uint32_t>(child)), std::nullopt);
  EXPECT_EQ(process_query::name_of(static_cast<std::uint32_t>(child)), std::nullopt);
}

TEST_F(AncestryProcessQuery, RealWalkStartsAtTheDirectParent) {
  const Ancestry got = parent_chain();
  ASSERT_EQ(got.ppids.size(), got.parent_names.size());
  ASSERT_FALSE(got.ppids.empty());
  EXPECT_EQ(got.ppids[0], static_cast<std::uint32_t>(::getppid()));
  EXPECT_LE(got.ppids.size(), 8u);
  for (const std::string& n : got.parent_names) EXPECT_FALSE(n.empty());
}

TEST(AncestryIsForeign, ChecksInOrderAndOnlyExactNames) {
  struct Case {
    std::string_view app;
    std::vector<std::string> names;
    std::string_view event;
    std::optional<std::string> cursor_version;  // nothing: unset
    std::optional<std::string> grok_session;    // nothing: unset
    bool want;
  };
  const std::vector<std::string> none;
  const Case cases[] = {
      // Only "claude" is ever foreign, whatever else holds.
      {"cursor", {"cursor-agent"}, R"({"cursor_version":"1"})", "1", "1", false},
      {"Claude", {"grok"}, R"({"workspaceRoot":"/"})", std::nullopt, std::nullopt, false},
      {"claude", none, "{}", std::nullopt, std::nullopt, false},
      // Top-level keys, whatever their value.
      {"claude", none, R"({"cursor_version":null})", std::nullopt, std::nullopt, true},
      {"claude", none, R"({"workspaceRoot":false})", std::nullopt, std::nullopt, true},
      {"claude", none, R"({"a":{"cursor_version":"1","workspaceRoot":"/"}})", std::nullopt,
       std::nullopt, false},
      {"claude", none, R"(["cursor_version","workspaceRoot"])", std::nullopt, std::nullopt, false},
      {"claude", none, R"("cursor_version")", std::nullopt, std::nullopt, false},
      // The variables count when set, even to the empty string.
      {"claude", none, "{}", "", std::nullopt, true},
      {"claude", none, "{}", std::nullopt, "", true},
      {"claude", none, "[]", "3.2.11", std::nullopt, true},
      // Ancestors: exact, whole, case-sensitive names only.
      {"claude", {"zsh", "cursor-agent"}, "{}", std::nullopt, std::nullopt, true},
      {"claude", {"grok", "zsh"}, "{}", std::nullopt, std::nullopt, true},
      {"claude",
       {"Grok", "GROK", "grok2", "xgrok", "grok "},
       "{}",
       std::nullopt,
       std::nullopt,
       false},
      {"claude",
       {"Cursor-Agent", "cursor-agent-1", "cursor", "cursor agent"},
       "{}",
       std::nullopt,
       std::nullopt,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.app) + " " + std::string(c.event));
    ScopedEnv cursor("CURSOR_VERSION", c.cursor_version);
    ScopedEnv grok("GROK_SESSION_ID", c.grok_session);
    EXPECT_EQ(is_foreign(c.app, c.names, facts_of(measure_event(c.event)).names_foreign_host),
              c.want);
  }
}

}  // namespace
}  // namespace relay
