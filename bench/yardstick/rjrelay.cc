// Peer relay on RapidJSON: the whole hook relay path written by hand the way a user would
// tune it, for comparison only (never part of the product).
//
// usage: rjrelay AGENT [EVENT]   (the socket is $VELMAR_SOCKET)
//
// Same job as the hook: read standard input, parse it (in place, with UTF-8 validation and
// exact doubles), complete the event name, walk the ancestors in /proc, drop foreign
// events, gather the environment map, write the request as one compact line, trim long
// strings of the tool members once if the line is over the frame limit, connect on a
// detached worker thread with a 2 MiB stack (the caller waits at most 300 ms), send and
// receive the first frame within 1 s, wait once more after a hold frame, and print the
// output or the permission fallback. Depth limits and repeated member names are not
// handled: the generated events do not need them.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

#include "rapidjson/document.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace {

// Counts the closing line feed, both for the request and for a received frame.
constexpr size_t MAX_FRAME_BYTES = 8388608;
constexpr size_t STRING_LIMIT = 4096;
constexpr long CONNECT_WAIT_NS = 300L * 1000 * 1000;
constexpr long REPLY_DEADLINE_NS = 1000L * 1000 * 1000;
constexpr long HOLD_DEADLINE_NS = 590L * 1000 * 1000 * 1000;
constexpr size_t WORKER_STACK_BYTES = 2 * 1024 * 1024;
// Used for the event and for the frames that come back, so both are held to the same checks.
constexpr unsigned PARSE_FLAGS =
    rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag;

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Deadlines are built from this clock, so a change of the wall clock does not move them.
int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Decodes each sequence to its code point and then checks the range. C3 A9 gives 3, then 3 << 6 |
// 0x29 = 0xE9. It guards process names and environment values, which do not pass through the
// validating parser before they are written. Empty input is valid.
bool valid_utf8(const char* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // Must come before the loop below, which would otherwise read past the end on a sequence cut
    // short.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses overlong forms (C0 80 decodes to 0, below 0x80), values above 0x10FFFF and
    // surrogates (ED A0 80 decodes to 0xD800).
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// Reads a small /proc file into buf; returns its length or -1.
ssize_t read_small(const char* path, char* buf, size_t cap) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t n = read(fd, buf, cap);
  close(fd);
  return n;
}

// Parallel arrays of which the first count entries are valid, nearest ancestor first. The names
// have no terminator, so they must be read with name_lens.
struct Ancestry {
  uint32_t pids[8];
  char names[8][64];
  size_t name_lens[8];
  int count = 0;
};

// Climbs from this process towards the root, at most eight steps, taking the parent's id from stat
// and its name from comm. An ancestor whose name is unreadable, empty or not UTF-8 is left out,
// but the climb goes on through it.
Ancestry parent_chain() {
  Ancestry a;
  uint32_t current = static_cast<uint32_t>(getpid());
  char path[64], buf[512];
  for (int step = 0; step < 8; ++step) {
    snprintf(path, sizeof path, "/proc/%u/stat", current);
    const ssize_t n = read_small(path, buf, sizeof buf - 1);
    if (n <= 0) break;
    buf[n] = '\0';
    // The process name stands in parentheses and may itself contain spaces or parentheses, so only
    // the last one marks its end. In "42 (a) b) S 17" the parent id 17 starts four characters
    // after it.
    const char* close_paren = strrchr(buf, ')');
    if (close_paren == nullptr || close_paren[1] == '\0' || close_paren[2] == '\0') break;
    const uint32_t parent = static_cast<uint32_t>(strtoul(close_paren + 4, nullptr, 10));
    if (parent == 0 || parent == current) break;
    snprintf(path, sizeof path, "/proc/%u/comm", parent);
    // Reads straight into the next free slot. count goes up only once the name is accepted, so the
    // next ancestor overwrites a refused one.
    ssize_t len = read_small(path, a.names[a.count], sizeof a.names[0]);
    if (len > 0) {
      char* name = a.names[a.count];
      if (name[len - 1] == '\n') --len;
      while (len > 0 && name[len - 1] == '\0') --len;
      if (len > 0 && valid_utf8(name, size_t(len))) {
        a.pids[a.count] = parent;
        a.name_lens[a.count] = size_t(len);
        ++a.count;
      }
    }
    current = parent;
  }
  return a;
}

// Applies to "claude" alone. One sign is enough: a member of the event, an environment variable or
// the name of an ancestor.
bool is_foreign(const char* app, const Ancestry& a, const rapidjson::Value& event) {
  if (strcmp(app, "claude") != 0) return false;
  if (event.IsObject() && (event.HasMember("cursor_version") || event.HasMember("workspaceRoot"))) {
    return true;
  }
  if (getenv("CURSOR_VERSION") != nullptr || getenv("GROK_SESSION_ID") != nullptr) return true;
  for (int i = 0; i < a.count; ++i) {
    const std::string_view name(a.names[i], a.name_lens[i]);
    if (name == "cursor-agent" || name == "grok") return true;
  }
  return false;
}

// Walks the value recursively and empties long strings rather than shortening them; member names
// stay. The limit is in decoded bytes, and a string of exactly 4096 is kept. The empty literal is
// stored by reference, so no allocator is needed.
void blank_large_strings(rapidjson::Value& v) {
  if (v.IsString()) {
    if (v.GetStringLength() > STRING_LIMIT) v.SetString("", 0);
  } else if (v.IsArray()) {
    for (auto& e : v.GetArray()) blank_large_strings(e);
  } else if (v.IsObject()) {
    for (auto& m : v.GetObject()) blank_large_strings(m.value);
  }
}

// Changes the event in place, and only under tool_input, tool_response and toolCall.args. Long
// text elsewhere stays, so the request can still be over the limit afterwards.
void trim(rapidjson::Value& hook) {
  if (!hook.IsObject()) return;
  auto it = hook.FindMember("tool_input");
  if (it != hook.MemberEnd()) blank_large_strings(it->value);
  it = hook.FindMember("tool_response");
  if (it != hook.MemberEnd()) blank_large_strings(it->value);
  it = hook.FindMember("toolCall");
  if (it != hook.MemberEnd() && it->value.IsObject()) {
    auto args = it->value.FindMember("args");
    if (args != it->value.MemberEnd()) blank_large_strings(args->value);
  }
}

// The environment variables relayed, already in ascending byte order of their names.
constexpr const char* ENV_NAMES[] = {
    "CLAUDE_CODE_HOST_SESSION_ID", "CLAUDE_CONFIG_DIR", "CODEX_HOME",           "CODEX_THREAD_ID",
    "CURSOR_PROJECT_DIR",          "TERM_PROGRAM",      "__CFBundleIdentifier",
};

// Clears the buffer first, so it can be called again after trimming. The Writer escapes control
// characters inside strings, which leaves the final line feed as the only one and lets it end the
// frame.
void write_request(rapidjson::StringBuffer& out, const char* app, const Ancestry& a,
                   const rapidjson::Value& hook) {
  out.Clear();
  Writer w(out);
  w.StartObject();
  w.Key("v");
  w.Uint(1);
  w.Key("app");
  w.String(app);
  w.Key("ppids");
  w.StartArray();
  for (int i = 0; i < a.count; ++i) w.Uint(a.pids[i]);
  w.EndArray();
  w.Key("parent_names");
  w.StartArray();
  for (int i = 0; i < a.count; ++i) w.String(a.names[i], rapidjson::SizeType(a.name_lens[i]));
  w.EndArray();
  w.Key("env");
  w.StartObject();
  for (const char* name : ENV_NAMES) {
    const char* value = getenv(name);
    // A variable that is unset or not valid UTF-8 is left out; one that is set but empty is sent
    // as an empty string.
    if (value != nullptr && valid_utf8(value, strlen(value))) {
      w.Key(name);
      w.String(value);
    }
  }
  w.EndObject();
  w.Key("hook");
  hook.Accept(w);
  w.EndObject();
  out.Put('\n');
}

// One-slot queue between the caller and the connect worker; freed by the last owner,
// which also closes a socket that arrived too late to be used.
struct ConnectSlot {
  // Guards posted, caller_gone and fd. addr needs no lock because it is filled in before the
  // worker starts.
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  // Initialised in open_connection, since it needs a clock attribute that the static initialiser
  // cannot give.
  pthread_cond_t cv;
  std::atomic<int> owners{2};
  // Means that the attempt has ended, not that it succeeded: a failed connect posts fd as -1.
  bool posted = false;
  bool caller_gone = false;
  int fd = -1;
  sockaddr_un addr{};
};

// fetch_sub returns the count before the subtraction, so 1 identifies the last owner. With no
// other owner left, fd can be read without the lock.
void release(ConnectSlot* slot) {
  if (slot->owners.fetch_sub(1) == 1) {
    if (slot->fd >= 0) close(slot->fd);
    pthread_cond_destroy(&slot->cv);
    delete slot;
  }
}

void* connect_worker(void* arg) {
  auto* slot = static_cast<ConnectSlot*>(arg);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Connects without holding the lock, so a connect that blocks cannot keep the caller from timing
  // out.
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&slot->addr), sizeof slot->addr) != 0) {
    close(fd);
    fd = -1;
  }
  pthread_mutex_lock(&slot->mu);
  // Nobody will collect the socket once the caller has left, so the worker closes it itself.
  if (slot->caller_gone) {
    if (fd >= 0) close(fd);
  } else {
    slot->fd = fd;
    slot->posted = true;
    pthread_cond_signal(&slot->cv);
  }
  pthread_mutex_unlock(&slot->mu);
  release(slot);
  return nullptr;
}

// Connects to the socket on a detached worker; -1 when not connected within the wait.
int open_connection(const char* path) {
  auto* slot = new ConnectSlot;
  if (strlen(path) >= sizeof slot->addr.sun_path) {
    // A plain delete, because release would destroy a condition variable that is not initialised
    // yet.
    delete slot;
    return -1;
  }
  slot->addr.sun_family = AF_UNIX;
  memcpy(slot->addr.sun_path, path, strlen(path));
  pthread_condattr_t cattr;
  pthread_condattr_init(&cattr);
  // The wait below takes an absolute time from now_ns, so both must use the same clock.
  pthread_condattr_setclock(&cattr, CLOCK_MONOTONIC);
  pthread_cond_init(&slot->cv, &cattr);
  pthread_condattr_destroy(&cattr);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, WORKER_STACK_BYTES);
  // Nobody joins the worker: the caller may return while it is still inside connect.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, connect_worker, slot);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No worker exists to drop its share, so one owner is left and release frees the slot.
    slot->owners = 1;
    release(slot);
    return -1;
  }
  const int64_t until = now_ns() + CONNECT_WAIT_NS;
  const timespec ts{time_t(until / 1000000000), long(until % 1000000000)};
  int fd = -1;
  pthread_mutex_lock(&slot->mu);
  // The loop covers spurious wake-ups and a worker that posted before the wait began. posted is
  // tested again afterwards, because the result may arrive just as the time runs out.
  while (!slot->posted) {
    if (pthread_cond_timedwait(&slot->cv, &slot->mu, &ts) == ETIMEDOUT) break;
  }
  if (slot->posted) {
    fd = slot->fd;
    // Takes the socket out of the slot; otherwise the last release would close it under the
    // caller.
    slot->fd = -1;
  } else {
    slot->caller_gone = true;
  }
  pthread_mutex_unlock(&slot->mu);
  release(slot);
  return fd;
}

// Sets the time left until the deadline as the socket timeout. Callers repeat this before each
// transfer, so the deadline bounds the whole exchange and not each call separately.
bool set_timeout(int fd, int opt, int64_t deadline) {
  const int64_t left = deadline - now_ns();
  if (left <= 0) return false;
  timeval tv{time_t(left / 1000000000), suseconds_t((left % 1000000000) / 1000)};
  // A zero timeval means no timeout at all. With 500 ns left the division gives 0, so it is raised
  // to 1 microsecond.
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  return setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv) == 0;
}

bool send_all(int fd, const char* p, size_t n, int64_t deadline) {
  while (n > 0) {
    if (!set_timeout(fd, SO_SNDTIMEO, deadline)) return false;
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Reads frames through one 8 KiB buffer; bytes after a line feed stay for the next frame.
struct Receiver {
  char buf[8192];
  size_t pos = 0, fill = 0;

  // Returns one line with its line feed. If the buffer holds {"hold":true} and a reply line, the
  // first call takes 14 bytes and the second starts at pos 14 without a recv. The same Receiver
  // must therefore serve both calls. End of stream, an error, a timeout or a line over the limit
  // gives false.
  bool receive(int fd, int64_t deadline, std::string& line) {
    line.clear();
    for (;;) {
      if (!set_timeout(fd, SO_RCVTIMEO, deadline)) return false;
      if (pos == fill) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pos = 0;
        fill = size_t(n);
      }
      const char* lf = static_cast<const char*>(memchr(buf + pos, '\n', fill - pos));
      const size_t take = lf ? size_t(lf - (buf + pos)) + 1 : fill - pos;
      if (line.size() + take > MAX_FRAME_BYTES) return false;
      line.append(buf + pos, take);
      pos += take;
      if (lf) return true;
    }
  }
};

// NONE stands for no answer as well as for one that cannot be used.
enum class Frame { NONE, REPLY, HOLD_TRUE, HOLD_FALSE };

// Classifies a frame; for a reply with an output, *output points at it inside doc.
Frame decode_frame(rapidjson::Document& doc, const std::string& line,
                   const rapidjson::Value** output) {
  *output = nullptr;
  // Replaces the tree in doc, so an output pointer from an earlier call must no longer be used.
  doc.Parse<PARSE_FLAGS>(line.data(), line.size());
  if (doc.HasParseError()) return Frame::NONE;
  if (doc.IsObject()) {
    const rapidjson::Value* hold = nullptr;
    int holds = 0, outputs = 0, others = 0;
    for (const auto& m : doc.GetObject()) {
      const std::string_view key(m.name.GetString(), m.name.GetStringLength());
      if (key == "hold") {
        ++holds;
        hold = &m.value;
      } else if (key == "output") {
        ++outputs;
        *output = &m.value;
      } else {
        ++others;
      }
    }
    // A boolean hold decides the frame even with other members beside it. Without a hold, {} and
    // {"output":null} are replies with no output, while {"output":1,"x":2} is refused.
    if (holds == 1 && hold->IsBool()) return hold->GetBool() ? Frame::HOLD_TRUE : Frame::HOLD_FALSE;
    if (holds == 0 && others == 0 && outputs <= 1) {
      if (*output != nullptr && (*output)->IsNull()) *output = nullptr;
      return Frame::REPLY;
    }
    *output = nullptr;
    return Frame::NONE;
  }
  // A one-element array is a reply too, and [null] means no output.
  if (doc.IsArray() && doc.Size() == 1) {
    *output = doc[0].IsNull() ? nullptr : &doc[0];
    return Frame::REPLY;
  }
  return Frame::NONE;
}

bool read_stdin(char** data, size_t* len) {
  struct stat st;
  size_t cap = 64 * 1024;
  if (fstat(0, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) cap = size_t(st.st_size) + 1;
  char* buf = static_cast<char*>(malloc(cap));
  if (buf == nullptr) return false;
  size_t n = 0;
  for (;;) {
    // Keeps one byte free for the terminator. For a 10-byte file cap is 11, so after the 10 bytes
    // it doubles to 22 before the read that returns 0.
    if (n + 1 >= cap) {
      cap *= 2;
      char* grown = static_cast<char*>(realloc(buf, cap));
      if (grown == nullptr) return false;
      buf = grown;
    }
    const ssize_t r = read(0, buf + n, cap - n - 1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) break;
    n += size_t(r);
  }
  // The in-place parse finds the end of its input by this zero.
  buf[n] = '\0';
  *data = buf;
  *len = n;
  return true;
}

void write_line(const rapidjson::Value& v) {
  rapidjson::StringBuffer out;
  Writer w(out);
  v.Accept(w);
  out.Put('\n');
  const char* p = out.GetString();
  size_t n = out.GetSize();
  while (n > 0) {
    const ssize_t r = write(1, p, n);
    if (r <= 0) return;
    p += r;
    n -= size_t(r);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Makes a write to a closed standard output fail with an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return 0;
  const char* app = argv[1];
  static const char* const AGENTS[] = {"claude",   "codex",       "cursor", "gemini", "copilot",
                                       "opencode", "antigravity", "grok",   "t3"};
  bool known = false;
  for (const char* agent : AGENTS) known = known || strcmp(app, agent) == 0;
  // Leaves before standard input is read, with status 0 like every other return here.
  if (!known) return 0;

  char* input;
  size_t input_len;
  if (!read_stdin(&input, &input_len)) return 0;
  rapidjson::Document event;
  // Strings are decoded inside input and event points into it, so the buffer must live as long as
  // event and is not freed.
  event.ParseInsitu<PARSE_FLAGS>(input);
  if (event.HasParseError()) return 0;
  // The argument fills in the name only when the event has neither spelling. StringRef copies
  // nothing, which works because argv lasts until exit.
  if (argc > 2 && event.IsObject() && !event.HasMember("hook_event_name") &&
      !event.HasMember("hookEventName")) {
    event.AddMember("hook_event_name", rapidjson::StringRef(argv[2]), event.GetAllocator());
  }

  const Ancestry ancestry = parent_chain();
  // A foreign event ends here with no output, not even the permission fallback.
  if (is_foreign(app, ancestry, event)) return 0;

  bool fallback = false;
  // Runs after the name has been completed, so an event name given as an argument counts here too.
  if (strcmp(app, "cursor") == 0 && event.IsObject()) {
    auto it = event.FindMember("hook_event_name");
    if (it != event.MemberEnd() && it->value.IsString()) {
      const std::string_view name(it->value.GetString(), it->value.GetStringLength());
      fallback =
          name == "preToolUse" || name == "beforeMCPExecution" || name == "beforeShellExecution";
    }
  }

  // Starts at the input's size plus room for the envelope, so that the buffer seldom has to grow.
  rapidjson::StringBuffer request(nullptr, input_len + 4096);
  write_request(request, app, ancestry, event);
  if (request.GetSize() > MAX_FRAME_BYTES) {
    trim(event);
    write_request(request, app, ancestry, event);
  }

  Frame frame = Frame::NONE;
  rapidjson::Document reply;
  const rapidjson::Value* output = nullptr;
  const char* path = getenv("VELMAR_SOCKET");
  // A request still too large after trimming is not sent; frame then stays NONE and the fallback
  // decides.
  if (request.GetSize() <= MAX_FRAME_BYTES && path != nullptr) {
    // Taken before connecting, so the wait for the connection is part of the second: 300 ms spent
    // there leave 700 ms for the exchange.
    const int64_t deadline = now_ns() + REPLY_DEADLINE_NS;
    const int fd = open_connection(path);
    if (fd >= 0) {
      Receiver receiver;
      std::string line;
      if (send_all(fd, request.GetString(), request.GetSize(), deadline) &&
          receiver.receive(fd, deadline, line)) {
        frame = decode_frame(reply, line, &output);
        if (frame == Frame::HOLD_TRUE) {
          // The hold gets a fresh deadline, and only once: a second hold frame is not waited on
          // and ends in the fallback branch.
          frame = receiver.receive(fd, now_ns() + HOLD_DEADLINE_NS, line)
                      ? decode_frame(reply, line, &output)
                      : Frame::NONE;
        }
      }
      close(fd);
    }
  }

  if (frame == Frame::REPLY) {
    // A reply without an output prints nothing, and it also keeps the fallback from being printed.
    if (output != nullptr) write_line(*output);
  } else if (fallback) {
    // Prints {"permission":"allow"} for the three cursor events above when no reply was obtained,
    // which includes a hold answered with false.
    rapidjson::Document allow;
    allow.SetObject();
    allow.AddMember("permission", "allow", allow.GetAllocator());
    write_line(allow);
  }
  return 0;
}
