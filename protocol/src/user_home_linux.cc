// The user database on Linux: the local user file, read here.
//
// The C library's lookup would load the system's name-service modules at run time, which
// a statically linked program cannot do safely: with a module such as systemd's it
// crashes for a user that the local file does not list. So the file is read directly;
// users known only to a network directory have no home here, as if they had no entry.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "user_home.h"

namespace velmar_protocol::internal {
namespace {

constexpr char USER_FILE[] = "/etc/passwd";
// The file is small; one larger than this is not a user file worth reading to its end.
constexpr std::size_t MAX_USER_FILE_BYTES = std::size_t{16} << 20;

std::optional<std::string> read_user_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0 && text.size() + static_cast<std::size_t>(n) <= MAX_USER_FILE_BYTES) {
      text.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ::close(fd);
    if (n != 0) return std::nullopt;
    return text;
  }
}

// The field'th colon-separated field of a line, from 0; nothing when the line is shorter.
std::optional<std::string_view> field(std::string_view line, int index) {
  for (int i = 0; i < index; ++i) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    line.remove_prefix(colon + 1);
  }
  return line.substr(0, line.find(':'));
}

}  // namespace

std::optional<std::string> home_from_user_database() {
  return home_in_user_file(USER_FILE, ::getuid());
}

std::optional<std::string> home_in_user_file(const char* path, uid_t uid) {
  const std::optional<std::string> text = read_user_file(path);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // name:password:uid:gid:comment:home:shell
    const std::optional<std::string_view> id = field(line, 2);
    const std::optional<std::string_view> home = field(line, 5);
    if (!id || !home || id->empty()) continue;
    uid_t value = 0;
    const auto [stop, error] = std::from_chars(id->data(), id->data() + id->size(), value);
    if (error != std::errc() || stop != id->data() + id->size() || value != uid) continue;
    return std::string(*home);
  }
  return std::nullopt;
}

}  // namespace velmar_protocol::internal
