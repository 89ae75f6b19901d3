// The file layer's system calls on macOS.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_system.h"

namespace wire {

timespec modified_time(const struct stat& st) { return st.st_mtimespec; }

bool replace_forbidden(int, const struct stat& st) {
  // chflags(1): uappnd, sappnd, uchg, schg.
  return (st.st_flags & (UF_APPEND | SF_APPEND | UF_IMMUTABLE | SF_IMMUTABLE)) != 0;
}

int flush_to_disk(int fd) {
  // fsync(2) on macOS leaves the data in the drive's cache; F_FULLFSYNC asks the drive to
  // write it out. File systems that do not support it refuse it, and get fsync instead.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
  return ::fsync(fd) == 0 ? 0 : errno;
}

}  // namespace wire
