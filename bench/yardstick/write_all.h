// The yardstick's C tools: writing a whole buffer, for sockets and for files.
#ifndef VELMAR_YARDSTICK_WRITE_ALL_H
#define VELMAR_YARDSTICK_WRITE_ALL_H

#include <errno.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

// Writes all n bytes to fd, again after short writes and interruptions: with send() and
// no SIGPIPE when `socket` is set, else with write(). 0 on success, -1 on failure.
static int write_all(int fd, const char* p, size_t n, int socket) {
  while (n > 0) {
    const ssize_t w = socket ? send(fd, p, n, MSG_NOSIGNAL) : write(fd, p, n);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return -1;
    }
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

#endif
