// The whole of an event in the user's pager.
#include "pager.h"

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "velmar_posix/unique_fd.h"
#include "velmar_posix/write_all.h"

// Handed to the shell in open(), which reads PAGER from it.
extern char** environ;

namespace monitor {

Pager::~Pager() {
  if (!file_.empty()) ::unlink(file_.c_str());
}

bool Pager::open(std::string_view text) {
  // running() also removes the file of a pager that has ended, before pid_ and file_ are set anew.
  if (running()) return false;
  const char* tmp = std::getenv("TMPDIR");
  std::string path =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/velmar-monitor-event-XXXXXX";
  // mkstemp() writes the real name over the X's in `path`, so `path` must be read after it.
  velmar_posix::UniqueFd file(::mkstemp(path.data()));
  if (!file.valid()) return false;
  const bool written = velmar_posix::write_all(file.get(), text).has_value();
  file.reset();
  // The pager is the user's own command, words and all: the shell splits it.
  char sh[] = "sh";
  char dash_c[] = "-c";
  char script[] = "exec ${PAGER:-less} \"$1\"";
  // After the script, the second sh becomes $0 and the path $1, one word even with spaces in it.
  std::vector<char*> argv = {sh, dash_c, script, sh, path.data(), nullptr};
  pid_t pid = -1;
  if (!written || ::posix_spawnp(&pid, "sh", nullptr, nullptr, argv.data(), environ) != 0) {
    ::unlink(path.c_str());
    return false;
  }
  pid_ = pid;
  file_ = path;
  return true;
}

bool Pager::running() {
  if (pid_ < 0) return false;
  int status = 0;
  // Zero means still running; an error ends the tracking just as an exit does.
  if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
  pid_ = -1;
  ::unlink(file_.c_str());
  file_.clear();
  return false;
}

}  // namespace monitor
