// The file layer's system calls on Linux.
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "file_system.h"

namespace wire {

timespec modified_time(const struct stat& st) { return st.st_mtim; }

bool replace_forbidden(int fd, const struct stat&) {
  // The flags of chattr(1); a file system without them answers with an error.
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
  return (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

int flush_to_disk(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

}  // namespace wire
