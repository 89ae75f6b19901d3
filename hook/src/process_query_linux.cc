// The process queries on Linux, from /proc/<pid>/stat and /proc/<pid>/comm.
#include "process_query.h"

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
// The name in /proc/<pid>/comm is at most 64 bytes with its line feed.
constexpr std::size_t COMM_BUFFER_BYTES = 256;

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

// Reads the whole file (at most `capacity` bytes) into buf; the count, or nothing. Both
// files are one line that the kernel hands out in one read: a read that ends in a line
// feed is the last one, which saves the call that would only meet end of file.
std::optional<std::size_t> read_file(const char* path, char* buf, std::size_t capacity) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::size_t size = 0;
  bool failed = false;
  while (size < capacity) {
    const ssize_t n = ::read(fd, buf + size, capacity - size);
    if (n > 0) {
      size += static_cast<std::size_t>(n);
      if (buf[size - 1] == '\n') break;
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      failed = true;
      break;
    }
  }
  ::close(fd);
  if (failed) return std::nullopt;
  return size;
}

}  // namespace

std::uint32_t self() { return static_cast<std::uint32_t>(::getpid()); }

std::optional<std::uint32_t> parent_of(std::uint32_t pid) {
  char path[64];
  if (!proc_path(pid, "stat", path)) return std::nullopt;
  char buf[STAT_BUFFER_BYTES];
  const std::optional<std::size_t> size = read_file(path, buf, sizeof buf);
  if (!size) return std::nullopt;
  // "<pid> (<name>) <state> <ppid> ...": the name may hold spaces and parentheses of
  // its own, so the fields start after the last ')'.
  const std::string_view stat(buf, *size);
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // " <state> <ppid> "
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  rest.remove_prefix(3);
  std::uint32_t ppid = 0;
  const std::from_chars_result r = std::from_chars(rest.data(), rest.data() + rest.size(), ppid);
  if (r.ec != std::errc() || r.ptr == rest.data()) return std::nullopt;
  return ppid;
}

std::optional<std::string> name_of(std::uint32_t pid) {
  char path[64];
  if (!proc_path(pid, "comm", path)) return std::nullopt;
  char buf[COMM_BUFFER_BYTES];
  const std::optional<std::size_t> size = read_file(path, buf, sizeof buf);
  if (!size) return std::nullopt;
  std::size_t n = *size;
  if (n > 0 && buf[n - 1] == '\n') --n;
  return std::string(buf, n);
}

}  // namespace process_query
