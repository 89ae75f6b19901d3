// velmar-wire install over arbitrary settings files, through its real command and a real
// file: a file it refuses is never written (not a byte, and no copy made), and a file it
// writes keeps every other member and hook in order, reads back strictly, and is left as it
// is by a second install, with each event wired once: every entry that runs velmar-hook
// (by its name, a versioned name, variables set before it, or a link to the hook under
// another name) is known as one. The first input byte picks the agent (its file's shape).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agents.h"
#include "cli.h"
#include "strict_json.h"
#include "velmar_protocol/json.h"
#include "wiring.h"

namespace {

using velmar_protocol::Value;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

std::string home;
std::string hook;

bool read_text(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

int install(const char* agent) {
  std::string args[] = {"velmar-wire", "install", "--hook", hook, agent};
  char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), args[4].data()};
  return wire::run(5, argv);
}

// Every hook in value that is not velmar-hook's, as compact text, in order.
void other_hooks(const Value& value, std::vector<std::string>& out) {
  if (value.is_array()) {
    for (const Value& element : value.as_array()) other_hooks(element, out);
    return;
  }
  if (!value.is_object()) return;
  const Value* command = value.find("command");
  const Value* bash = value.find("bash");
  if ((command != nullptr && command->is_string()) || (bash != nullptr && bash->is_string())) {
    if (wire::find_entries(value, wire::HookProgram(hook)).empty())
      out.push_back(velmar_protocol::to_compact(value));
    return;
  }
  for (const velmar_protocol::Member& member : value.as_object()) other_hooks(member.value, out);
}

// What install must keep, in order: the members besides "hooks" and "version", and every
// other hook.
std::vector<std::string> kept_part(const Value& settings) {
  std::vector<std::string> out;
  for (const velmar_protocol::Member& member : settings.as_object()) {
    if (member.key == "hooks") {
      other_hooks(member.value, out);
    } else if (member.key != "version") {
      out.push_back(member.key + "=" + velmar_protocol::to_compact(member.value));
    }
  }
  return out;
}

// velmar-hook's handlers in one event's list, where install keeps them: its items, or the
// handlers of a group.
int ours_in(const Value& list) {
  int count = 0;
  for (const Value& item : list.as_array()) {
    const Value* group = item.is_object() ? item.find("hooks") : nullptr;
    const velmar_protocol::Array one{item};
    for (const Value& handler : group != nullptr && group->is_array() ? group->as_array() : one) {
      if (!handler.is_object()) continue;
      const Value* command = handler.find("command");
      const Value* bash = handler.find("bash");
      const bool runs =
          (command != nullptr && command->is_string()) || (bash != nullptr && bash->is_string());
      if (runs && !wire::find_entries(handler, wire::HookProgram(hook)).empty()) ++count;
    }
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/wire-fuzz-XXXXXX";
  require(::mkdtemp(dir) != nullptr, "a temporary home");
  home = dir;
  ::setenv("HOME", dir, 1);
  ::setenv("VELMAR_SOCKET", (home + "/none.sock").c_str(), 1);
  // Any executable will do as the hook: a link to the fuzzer itself, under a name that is
  // not velmar-hook's, and a second link to it (/tmp/wire-fuzz-*/relay in the seeds).
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  require(n > 0, "the fuzzer's own path");
  hook = home + "/vh";
  const std::string exe(self, static_cast<std::size_t>(n));
  require(::symlink(exe.c_str(), hook.c_str()) == 0, "a hook to wire");
  require(::symlink(exe.c_str(), "/tmp/wire-fuzz-relay") == 0 || errno == EEXIST,
          "a second name for it");
  // What velmar-wire prints on standard output is of no interest here; its messages on
  // standard error can be silenced with -close_fd_mask=2.
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const AGENTS[][2] = {
      {"claude", ".claude"}, {"cursor", ".cursor"}, {"copilot", ".copilot/hooks"}};
  const auto& [agent, folder] = AGENTS[data[0] % 3];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const wire::Agent& table = *wire::find_agent(agent);
  const std::string dir = home + "/" + folder;
  ::mkdir((home + "/.copilot").c_str(), 0700);
  ::mkdir(dir.c_str(), 0700);
  const std::string path = home + "/" + std::string(table.home_file);
  const std::string backup = path + ".velmar-wire.bak";
  ::unlink(backup.c_str());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }

  auto before = wire::strict_parse(text);
  const int status = install(agent);
  std::string after;
  require(read_text(path, after), "the file is still there");
  struct stat st;
  if (!before) {
    require(status == 1, "a refused file fails the install");
    require(after == text, "a refused file is not written");
    require(::lstat(backup.c_str(), &st) != 0, "no copy is made of a refused file");
    return 0;
  }
  if (after == text) return 0;  // its place for our entries is taken, or already wired
  require(status == 0, "a written file is a successful install");
  auto written = wire::strict_parse(after);
  require(written.has_value(), "what is written reads back strictly");
  require(kept_part(written.value()) == kept_part(before.value()),
          "every other member and hook stays, in order");
  std::string backed_up;
  require(read_text(backup, backed_up) && backed_up == text, "the original is kept beside it");
  require(install(agent) == 0, "a second install succeeds");
  std::string again;
  require(read_text(path, again) && again == after, "a second install changes no byte");
  for (const wire::Event& event : table.events) {
    const Value* list = written.value().pointer("/hooks/" + std::string(event.name));
    require(list != nullptr && ours_in(*list) == 1, "each event is wired once");
  }
  return 0;
}
