// The process queries on Linux, from /proc/<pid>/stat: its name field is the same text as
// /proc/<pid>/comm (without the line feed), so one read answers both queries.
#include "process_query.h"

#include "velmar_posix/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace process_query {
namespace {

// /proc/<pid>/stat is one line of about fifty numbers after a name of at most 64 bytes.
constexpr std::size_t STAT_BUFFER_BYTES = 2048;

// "/proc/<pid>/<file>" into buf (NUL-terminated); false when it does not fit.
bool proc_path(std::uint32_t pid, std::string_view file, char (&buf)[64]) {
  constexpr std::string_view prefix = "/proc/";
  char* p = buf;
  char* const end = buf + sizeof buf;
  std::memcpy(p, prefix.data(), prefix.size());
  p += prefix.size();
  const std::to_chars_result r = std::to_chars(p, end, pid);
  if (r.ec != std::errc()) return false;
  p = r.ptr;
  if (static_cast<std::size_t>(end - p) < file.size() + 2) return false;
  *p++ = '/';
  std::memcpy(p, file.data(), file.size());
  p[file.size()] = '\0';
  return true;
}

// Reads the whole file (at most `capacity` bytes) into buf; the count, or nothing. The
// file is one line that the kernel hands out in one read: a read that ends in a line feed
// is the last one, which saves the call that would only meet end of file.
std::optional<std::size_t> read_file(const char* path, char* buf, std::size_t capacity) {
  const velmar_posix::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::size_t size = 0;
  while (size < capacity) {
    const ssize_t n = ::read(fd.get(), buf + size, capacity - size);
    if (n > 0) {
      size += static_cast<std::size_t>(n);
      if (buf[size - 1] == '\n') break;
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
  return size;
}

// The fields of /proc/<pid>/stat that the queries use; the name points into the buffer.
struct StatLine {
  std::string_view name;
  std::optional<std::uint32_t> ppid;
};

// "<pid> (<name>) <state> <ppid> ...": the name may hold spaces, parentheses and line
// feeds of its own, so it runs from the first '(' to the last ')'.
std::optional<StatLine> parse_stat(std::string_view stat) {
  const std::size_t open = stat.find(" (");
  const std::size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) {
    return std::nullopt;
  }
  StatLine line{stat.substr(open + 2, close - open - 2), std::nullopt};
  std::string_view rest = stat.substr(close + 1);
  // " <state> <ppid> "
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return line;
  rest.remove_prefix(3);
  std::uint32_t ppid = 0;
  const std::from_chars_result r = std::from_chars(rest.data(), rest.data() + rest.size(), ppid);
  if (r.ec == std::errc() && r.ptr != rest.data()) line.ppid = ppid;
  return line;
}

std::optional<StatLine> read_stat(std::uint32_t pid, char (&buf)[STAT_BUFFER_BYTES]) {
  char path[64];
  if (!proc_path(pid, "stat", path)) return std::nullopt;
  const std::optional<std::size_t> size = read_file(path, buf, sizeof buf);
  if (!size) return std::nullopt;
  return parse_stat(std::string_view(buf, *size));
}

}  // namespace

std::uint32_t self() { return static_cast<std::uint32_t>(::getpid()); }

std::optional<std::uint32_t> parent_of(std::uint32_t pid) {
  if (pid == self()) return static_cast<std::uint32_t>(::getppid());
  return facts_of(pid, true).parent;
}

std::optional<std::string> name_of(std::uint32_t pid) { return facts_of(pid, false).name; }

Facts facts_of(std::uint32_t pid, bool /*with_parent: read along with the name anyway*/) {
  char buf[STAT_BUFFER_BYTES];
  const std::optional<StatLine> line = read_stat(pid, buf);
  if (!line) return {};
  return Facts{std::string(line->name), line->ppid};
}

}  // namespace process_query
