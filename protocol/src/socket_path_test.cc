// The socket location from VELMAR_SOCKET, HOME or the user database.
#include "velmar_protocol/socket_path.h"

#include "user_home.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace velmar_protocol {
namespace {

// Sets (or, with nullopt, unsets) one environment variable for its lifetime.
class EnvOverride {
 public:
  EnvOverride(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvOverride() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

constexpr char BELOW_HOME[] = "Library/Application Support/Velmar/velmar.sock";

TEST(SocketPath, FromTheOverrideOrTheHomeVariable) {
  struct Case {
    std::optional<std::string> socket;  // nullopt: unset
    std::optional<std::string> home;
    std::string want;
  };
  const Case cases[] = {
      {"/tmp/x.sock", "/Users/u", "/tmp/x.sock"},
      {"/tmp/x.sock", std::nullopt, "/tmp/x.sock"},
      {"", "/Users/u", ""},  // set but empty: no default
      {"relative/s.sock", "/Users/u", "relative/s.sock"},
      {" spaced \xff", "/Users/u", " spaced \xff"},  // byte for byte
      {std::nullopt, "/Users/u", "/Users/u/Library/Application Support/Velmar/velmar.sock"},
      {std::nullopt, "/Users/u/", "/Users/u/Library/Application Support/Velmar/velmar.sock"},
      {std::nullopt, "/", "/Library/Application Support/Velmar/velmar.sock"},
      {std::nullopt, "rel", "rel/Library/Application Support/Velmar/velmar.sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EnvOverride socket("VELMAR_SOCKET", c.socket);
    EnvOverride home("HOME", c.home);
    EXPECT_EQ(socket_path(), c.want);
  }
}

std::optional<std::string> database_home(uid_t uid) {
  std::vector<char> buffer(1 << 16);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

TEST(SocketPath, EmptyOrMissingHomeFallsBackToTheUserDatabase) {
  const std::optional<std::string> home = database_home(getuid());
  ASSERT_TRUE(home) << "the current user has no user-database entry";
  std::string want = *home;
  if (!want.empty() && want.back() != '/') want += '/';
  want += BELOW_HOME;

  EnvOverride socket("VELMAR_SOCKET", std::nullopt);
  {
    EnvOverride empty("HOME", "");
    EXPECT_EQ(socket_path(), want);
  }
  {
    EnvOverride unset("HOME", std::nullopt);
    EXPECT_EQ(socket_path(), want);
  }
}

// Runs socket_path() in a child process under a user id that has no user-database entry.
TEST(SocketPath, NoHomeAndNoUserEntryGiveTheEmptyPath) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to a user id without an entry";
  uid_t unknown = 54321;
  while (database_home(unknown)) ++unknown;

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    unsetenv("VELMAR_SOCKET");
    unsetenv("HOME");
    if (setuid(unknown) != 0) _exit(2);
    const std::string path = "[" + socket_path() + "]";
    _exit(write(fds[1], path.data(), path.size()) == static_cast<ssize_t>(path.size()) ? 0 : 3);
  }
  close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(got, "[]");
}

#ifdef __linux__
// On Linux the user database is the local user file, read line by line.
TEST(SocketPath, HomeFromTheLocalUserFile) {
  char path[] = "/tmp/velmar-users-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << "root:x:0:0:root:/root:/bin/bash\n"
                         "+::::::\n"
                         "short:x:7\n"
                         "spaced:x: 8:8::/home/spaced:/bin/sh\n"
                         "empty:x:9:9:::/bin/sh\n"
                         "wraps:x:4294967296:1::/home/wraps:/bin/sh\n"
                         "suffixed:x:1002x:1002::/home/suffixed:/bin/sh\n"
                         "\n"
                         "first:x:1000:1000:First:/home/first:/bin/sh\n"
                         "again:x:1000:1000:Again:/home/again:/bin/sh\n"
                         "last:x:1001:1001::/home/last";  // no final line feed
  const struct {
    uid_t uid;
    std::optional<std::string> want;
  } cases[] = {
      {0, "/root"},                    // not the id that only wraps around to 0
      {1000, "/home/first"},           // the first entry of an id
      {1001, "/home/last"},  {9, ""},  // recorded empty, used as it is
      {8, std::nullopt},               // an id that is not a number
      {7, std::nullopt},               // a line too short
      {1002, std::nullopt},            // digits followed by more than digits
      {54321, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    EXPECT_EQ(internal::home_in_user_file(path, c.uid), c.want);
  }
  EXPECT_EQ(internal::home_in_user_file("/nonexistent/passwd", 0), std::nullopt);
  unlink(path);
}
#endif

}  // namespace
}  // namespace velmar_protocol
