// Running an entry as its agent would, against a listener of our own.
#include "check.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "utf8_text.h"
#include "velmar_posix/clock.h"
#include "velmar_posix/socket_path_limit.h"
#include "velmar_posix/unique_fd.h"
#include "velmar_posix/unix_socket.h"
#include "velmar_posix/write_all.h"

// Runs one wired hook command the way its agent would and reports how far the event got.
// check_entry() makes a sample event, opens a Listener on a private socket, and calls run(), which
// starts the command, feeds it the event, answers its request and collects its output. What comes
// back is then judged on three separate points: the exit, the request that arrived, and the answer
// printed. A tag unique to the run travels in both the event and the answer, so nothing else can
// pass for them. The Listener has to outlive run(), since its destructor removes the socket.
extern char** environ;

namespace wire {
namespace {

using velmar_posix::UniqueFd;
using velmar_protocol::Array;
using velmar_protocol::Object;
using velmar_protocol::Value;

// The most kept of what the run prints, and of the request.
constexpr std::size_t MAX_KEPT = 1 << 20;

// "PreToolUse" as Grok names it in its events: "pre_tool_use".
std::string snake_case(std::string_view name) {
  // An underscore goes before each capital except a leading one, so a run of capitals is split
  // letter by letter: "ABc" gives "a_bc".
  std::string out;
  for (const char c : name) {
    if (c >= 'A' && c <= 'Z') {
      if (!out.empty()) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// A listening socket in a folder of its own, both gone with it.
class Listener {
 public:
  // The socket goes first, because rmdir only removes an empty folder. Both names are empty until
  // open() has set them, so a Listener that was not opened removes nothing.
  ~Listener() {
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!folder_.empty()) ::rmdir(folder_.c_str());
  }
  // An error message, or nothing once it listens.
  std::optional<std::string> open() {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal. The folder it makes is open to its owner alone, which keeps other
    // users away from the socket.
    char folder[] = "/tmp/velmar-wire-check-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return "cannot make a private folder in /tmp";
    folder_ = folder;
    const std::string path = folder_ + "/velmar.sock";
    sockaddr_un address{};
    const std::optional<std::size_t> size = velmar_posix::fill_socket_address(path, address);
    fd_ = velmar_posix::new_unix_socket(/*nonblocking=*/true);
    if (!size || !fd_.valid()) return "cannot make a socket";
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address),
               static_cast<socklen_t>(*size)) != 0 ||
        ::listen(fd_.get(), 4) != 0) {
      return "cannot listen at " + path + ": " + std::strerror(errno);
    }
    // Set last, so that path() names the socket once it really listens.
    path_ = path;
    return std::nullopt;
  }
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  std::string folder_;
  std::string path_;
  UniqueFd fd_;
};

// The program and arguments that run the entry as the agent does.
std::optional<std::vector<std::string>> argv_for(const Agent& agent, const HookEntry& entry) {
  // The words are used as they stand, without a shell. They may be absent, and the caller then
  // reports that the entry cannot be run.
  if (entry.exec_form || agent.runner == Runner::kExec) return entry.words;
  switch (agent.runner) {
    case Runner::kLoginShell: {
      // An empty SHELL is treated like an unset one.
      const char* shell = std::getenv("SHELL");
      return std::vector<std::string>{shell != nullptr && *shell != '\0' ? shell : "/bin/sh", "-lc",
                                      entry.command};
    }
    case Runner::kBash:
      // Where /bin/bash is missing, the command still gets a run through /bin/sh.
      return std::vector<std::string>{::access("/bin/bash", X_OK) == 0 ? "/bin/bash" : "/bin/sh",
                                      "-c", entry.command};
    default: return std::vector<std::string>{"/bin/sh", "-c", entry.command};
  }
}

// This process's environment, with VELMAR_SOCKET naming the listener and the agent's
// variables naming the folder.
std::vector<std::string> environment_for(const Agent& agent, const std::string& socket,
                                         const std::string& folder) {
  std::vector<std::string> names{"VELMAR_SOCKET"};
  for (std::string_view name : agent.project_variables) names.emplace_back(name);
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    // The "=" is part of the comparison, so replacing VELMAR_SOCKET leaves a variable such as
    // VELMAR_SOCKET_DIR alone. Old values have to be dropped and not just followed by new ones,
    // because a lookup commonly takes the first match.
    const bool replaced = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
      return text.starts_with(name + "=");
    });
    if (!replaced) out.emplace_back(text);
  }
  out.push_back("VELMAR_SOCKET=" + socket);
  for (std::string_view name : agent.project_variables)
    out.push_back(std::string(name) + "=" + folder);
  return out;
}

// The result points into the given strings, which must stay alive and unchanged until execve has
// used it. The closing null pointer is how execve finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Both ends are marked close-on-exec, so the started program keeps just the copies that dup2
// makes, which do not inherit the mark. If it also held the write end of its own standard input,
// it would never see the end of that input.
bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
}

// Reads what is there; false at the end of the stream or on an error.
bool read_some(int fd, std::string& into) {
  char buffer[8192];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  // An interrupted or not yet ready read is no end of the stream, so the caller keeps polling.
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  // Past the cap the bytes are still read but dropped, so the writer does not block on a full
  // pipe. The size is tested before appending, so a string just under 1048576 bytes can still grow
  // by one buffer of up to 8192.
  if (into.size() < MAX_KEPT) into.append(buffer, static_cast<std::size_t>(n));
  return true;
}

std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  // A line of 500 bytes becomes its first 200 and "...", 203 in total.
  if (line.size() > 200) line = line.substr(0, 200) + "...";
  return line;
}

// What one run left behind.
struct RunOutcome {
  // Says that the fork worked. A folder or program that could not be used shows up later, as exit
  // status 126 or 127.
  bool started = false;
  bool timed_out = false;
  // The raw value from waitpid, to be read with WIFEXITED and its relatives.
  int status = 0;
  std::string out;
  std::string err;
  std::string request;  // the first line the listener received, without its line feed
  std::string error;    // why it could not be started
};

// Forks the command in a process group of its own, writes the input, then serves the listener and
// both output pipes from one poll loop until the process has ended and its output is drained, or
// the limit is reached. argv and env are taken by value because execve needs writable pointers
// into them.
RunOutcome run(std::vector<std::string> argv, std::vector<std::string> env,
               const std::string& folder, const std::string& input, Listener& listener,
               const std::string& answer_frame, std::chrono::milliseconds limit) {
  RunOutcome outcome;
  UniqueFd in_read, in_write, out_read, out_write, err_read, err_write;
  if (!make_pipe(in_read, in_write) || !make_pipe(out_read, out_write) ||
      !make_pipe(err_read, err_write)) {
    outcome.error = "cannot make pipes";
    return outcome;
  }
  // Built before the fork, so the child has only system calls left to make before its new program
  // starts.
  std::vector<char*> args = pointers(argv);
  std::vector<char*> envp = pointers(env);
  const pid_t pid = ::fork();
  if (pid < 0) {
    outcome.error = std::string("cannot start it: ") + std::strerror(errno);
    return outcome;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in_read.get(), STDIN_FILENO);
    ::dup2(out_write.get(), STDOUT_FILENO);
    ::dup2(err_write.get(), STDERR_FILENO);
    // _exit skips the exit handlers and buffered output that the child inherited, which belong to
    // the parent.
    if (::chdir(folder.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    // Standard error is already the pipe here, so check_entry can quote this message beside the
    // status 127.
    const std::string said = std::string("cannot run ") + args[0] + ": " + std::strerror(errno);
    (void)!::write(STDERR_FILENO, said.data(), said.size());
    ::_exit(127);
  }
  // The group is set on both sides of the fork, since either process may run first and the
  // kill(-pid) calls below need the group to exist.
  outcome.started = true;
  ::setpgid(pid, pid);
  // The parent must let go of the child's ends: as long as it held a write end itself, its reads
  // would never reach the end of the stream.
  in_read.reset();
  out_write.reset();
  err_write.reset();
  // The agent writes the whole event and closes the hook's standard input; a hook that is
  // gone before it reads must not take velmar-wire with it.
  void (*old_handler)(int) = ::signal(SIGPIPE, SIG_IGN);
  (void)velmar_posix::write_all(in_write.get(), input);
  in_write.reset();
  ::signal(SIGPIPE, old_handler);

  // The monotonic clock keeps a change of the system time from stretching or cutting the limit.
  const velmar_posix::Deadline deadline = velmar_posix::monotonic_now() + limit;
  UniqueFd connection;
  bool request_done = false;
  bool exited = false;
  bool out_open = true;
  bool err_open = true;
  std::string received;
  while (true) {
    if (!exited) {
      const pid_t done = ::waitpid(pid, &outcome.status, WNOHANG);
      if (done == pid) {
        exited = true;
        // Whatever it left running goes with it, and so the pipes end.
        ::kill(-pid, SIGKILL);
      }
    }
    // The exit alone is not enough, as output may still be waiting in the pipes.
    if (exited && !out_open && !err_open) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - velmar_posix::monotonic_now());
    if (left.count() <= 0) {
      // A process that has ended while a pipe is still open did finish in time, so it does not
      // count as timed out.
      outcome.timed_out = !exited;
      break;
    }
    std::vector<pollfd> fds;
    // The four slots keep fixed places, so the indexes below hold on every turn; poll ignores an
    // entry of -1 and reports nothing for it. Once a connection is accepted the listener's slot
    // goes quiet, so one connection is served per run.
    fds.push_back({connection.valid() ? -1 : listener.fd(), POLLIN, 0});
    fds.push_back({connection.valid() && !request_done ? connection.get() : -1, POLLIN, 0});
    fds.push_back({out_open ? out_read.get() : -1, POLLIN, 0});
    fds.push_back({err_open ? err_read.get() : -1, POLLIN, 0});
    // Short turns: the end of the process is found by asking.
    const int wait = static_cast<int>(std::min<std::int64_t>(left.count(), 20));
    if (::poll(fds.data(), fds.size(), wait) < 0) {
      if (errno == EINTR) continue;  // with the time left of the deadline
      break;
    }
    if (fds[0].revents != 0) {
      connection.reset(::accept(listener.fd(), nullptr, nullptr));
      if (connection.valid()) ::fcntl(connection.get(), F_SETFD, FD_CLOEXEC);
    }
    if (fds[1].revents != 0) {
      const bool open = read_some(connection.get(), received);
      // The request may come in pieces, so the search covers everything received so far.
      const std::size_t end = received.find('\n');
      if (end != std::string::npos) {
        outcome.request = received.substr(0, end);
        request_done = true;
        (void)velmar_posix::write_all(connection.get(), answer_frame);
      } else if (!open) {
        // The hook closed its side before a whole line came; the request stays empty, which
        // check_entry reports as an event that never arrived.
        request_done = true;
      }
    }
    if (fds[2].revents != 0) out_open = read_some(out_read.get(), outcome.out);
    if (fds[3].revents != 0) err_open = read_some(err_read.get(), outcome.err);
  }
  if (!exited) {
    ::kill(-pid, SIGKILL);
    // A signal can interrupt the wait, and giving up then would leave the killed process unreaped
    // and the status unset.
    while (::waitpid(pid, &outcome.status, 0) < 0 && errno == EINTR) {
    }
  }
  ::kill(-pid, SIGKILL);
  return outcome;
}

// Accepts both spellings that the payloads use and gives an empty string for an event without a
// name. check_entry compares names through it, so it need not know which payload it has.
std::string event_name_of(const Value& event) {
  if (!event.is_object()) return {};
  for (const char* key : {"hook_event_name", "hookEventName"}) {
    const Value* name = event.find(key);
    if (name != nullptr && name->is_string()) return name->as_string();
  }
  return {};
}

}  // namespace

// Fills in the members that the agent's payload kind is known by. The tag goes in as the session
// or conversation id, which makes the whole event unique to one run.
Value sample_event(const Agent& agent, std::string_view event, const std::string& path,
                   const std::string& tag) {
  // An event is UTF-8 JSON, whatever bytes the folder's path holds.
  bool replaced = false;
  // The replaced flag is of no interest here; the run itself still uses the path with its original
  // bytes.
  const std::string folder = replace_bad_utf8(path, replaced);
  Object sample;
  switch (agent.payload) {
    case Payload::kSnake:
      sample.set("session_id", tag);
      sample.set("cwd", folder);
      sample.set("hook_event_name", event);
      break;
    case Payload::kCursor:
      sample.set("conversation_id", tag);
      sample.set("hook_event_name", event);
      sample.set("cursor_version", "velmar-wire check");
      sample.set("workspace_roots", Array{Value(folder)});
      break;
    case Payload::kUnnamed:
      sample.set("sessionId", tag);
      sample.set("timestamp", 0);
      sample.set("cwd", folder);
      break;
    case Payload::kGrok:
      sample.set("hookEventName", snake_case(event));
      sample.set("sessionId", tag);
      sample.set("cwd", folder);
      sample.set("workspaceRoot", folder);
      break;
    case Payload::kPlugin:
      sample.set("cwd", folder);
      // The tool call carries its session, call and tool as members of their own; the plugin's
      // other events hold the session inside "properties".
      if (event == "tool.execute.before") {
        sample.set("session_id", tag);
        sample.set("call_id", tag);
        sample.set("tool_name", "bash");
        Object input;
        input.set("command", "true");
        sample.set("tool_input", std::move(input));
      } else {
        Object properties;
        properties.set("sessionID", tag);
        sample.set("properties", std::move(properties));
      }
      break;
  }
  return sample;
}

// Returns early, with the reason in detail and all three flags false, when the entry must not or
// cannot be run. Otherwise it runs it once and gathers every fault it finds, so that one report
// can show both a bad exit and a lost answer.
RunCheck check_entry(const Agent& agent, const HookEntry& entry, const std::string& folder,
                     std::chrono::milliseconds limit) {
  RunCheck check;
  if (const std::optional<std::string> elsewhere = assigned_in(entry.prefix, "VELMAR_SOCKET")) {
    check.detail =
        "not run, and the event never arrives: the command sets VELMAR_SOCKET=" + *elsewhere +
        " before the hook, so its events go there, not to the socket in effect for "
        "the agent; take that out of the command (the check sends nothing there, as "
        "anything may listen)";
    return check;
  }
  std::optional<std::vector<std::string>> argv = argv_for(agent, entry);
  if (!argv || argv->empty()) {
    check.detail = "not run: an exec form with an argument that is not a string";
    return check;
  }
  Listener listener;
  if (std::optional<std::string> error = listener.open()) {
    check.detail = "not run: " + *error;
    return check;
  }
  // The counter sets runs of one process apart and the process id sets processes apart: the third
  // run of process 4242 gets "velmar-wire-check-4242-3".
  static int runs = 0;
  const std::string tag =
      "velmar-wire-check-" + std::to_string(::getpid()) + "-" + std::to_string(++runs);
  Value sample = sample_event(agent, entry.key, folder, tag);
  const std::string input = velmar_protocol::to_compact(sample);
  // The hook names an event that does not name itself after its argument.
  Value expected = sample;
  // For payloads without a name the expected event gets one from the entry's key, or the
  // comparison with what arrives would fail on that added member.
  if (event_name_of(expected).empty()) expected.as_object().set("hook_event_name", entry.key);
  const std::string wanted_name = event_name_of(expected);
  Object output;
  output.set("velmar_wire_check", tag);
  const std::string answer = velmar_protocol::to_compact(Value(std::move(output)));

  const RunOutcome outcome = run(std::move(*argv), environment_for(agent, listener.path(), folder),
                                 folder, input, listener, "{\"output\":" + answer + "}\n", limit);
  // The exit, the arrival and the answer are judged one after another and independently, since a
  // hook can end with status 0 without having delivered anything.
  std::vector<std::string> faults;
  if (!outcome.started) {
    faults.push_back(outcome.error);
  } else if (outcome.timed_out) {
    faults.push_back("it did not end within " + std::to_string(limit.count() / 1000) +
                     " s, and was killed");
  } else if (WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0) {
    check.ran = true;
  } else {
    // Status 127 with a message on standard error becomes "it exited with status 127 (cannot run
    // ...)".
    std::string how = WIFEXITED(outcome.status)
                          ? "it exited with status " + std::to_string(WEXITSTATUS(outcome.status))
                          : "it was killed by signal " + std::to_string(WTERMSIG(outcome.status));
    if (!outcome.err.empty()) how += " (" + first_line(outcome.err) + ")";
    faults.push_back(how);
  }
  if (outcome.request.empty()) {
    faults.push_back("the event never arrived");
  } else {
    auto request = velmar_protocol::parse(outcome.request);
    const Value* app = request ? request.value().find("app") : nullptr;
    const Value* hook = request ? request.value().find("hook") : nullptr;
    // A request that does not parse leaves both pointers null and so ends here too. The tests go
    // from coarse to fine: form, agent, event name, then the whole content, so the message names
    // the first thing that differs.
    if (app == nullptr || !app->is_string() || hook == nullptr) {
      faults.push_back("what arrived is not a relay request: " + first_line(outcome.request));
    } else if (app->as_string() != agent.name) {
      faults.push_back("the event arrived as agent \"" + app->as_string() + "\", not \"" +
                       std::string(agent.name) + "\"");
    } else if (event_name_of(*hook) != wanted_name) {
      faults.push_back("the event arrived as \"" + event_name_of(*hook) + "\", not \"" +
                       wanted_name + "\"");
    } else if (!(*hook == expected)) {
      faults.push_back("the event arrived changed: " +
                       first_line(velmar_protocol::to_compact(*hook)));
    } else {
      check.arrived = true;
    }
  }
  std::string printed = outcome.out;
  // One closing line feed is allowed; beyond that the output must equal the answer byte for byte.
  if (printed.ends_with('\n')) printed.pop_back();
  if (printed == answer) {
    check.answered = true;
  } else if (check.arrived) {
    faults.push_back(printed.empty()
                         ? "the answer did not come back out"
                         : "the answer did not come back out; it printed " + first_line(printed));
  }
  for (const std::string& fault : faults) {
    check.detail += (check.detail.empty() ? "" : "; ") + fault;
  }
  return check;
}

}  // namespace wire
