// Raw relay, the floor of the relay job: standard input goes to the application's socket
// byte for byte, and the first line of the answer goes to standard output. No JSON work,
// no connect thread, no time limits.
//
// usage: rawrelay [AGENT [EVENT]]   (arguments ignored; the socket is $VELMAR_SOCKET)
#define _GNU_SOURCE
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "write_all.h"

int main(void) {
  // Read all of standard input into one buffer: sized from fstat for a file, grown
  // geometrically otherwise. One spare byte for a final line feed.
  struct stat st;
  size_t cap = 64 * 1024;
  if (fstat(0, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) cap = (size_t)st.st_size + 1;
  char* buf = malloc(cap);
  if (buf == NULL) return 0;
  size_t len = 0;
  for (;;) {
    if (len + 1 >= cap) {
      cap *= 2;
      char* grown = realloc(buf, cap);
      if (grown == NULL) return 0;
      buf = grown;
    }
    const ssize_t n = read(0, buf + len, cap - len - 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 0;
    if (n == 0) break;
    len += (size_t)n;
  }
  if (len == 0 || buf[len - 1] != '\n') buf[len++] = '\n';

  const char* path = getenv("VELMAR_SOCKET");
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path == NULL || strlen(path) >= sizeof addr.sun_path) return 0;
  memcpy(addr.sun_path, path, strlen(path));
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, (const struct sockaddr*)&addr, sizeof addr) != 0) return 0;
  if (write_all(fd, buf, len, 1) != 0) return 0;

  char line[8192];
  size_t got = 0;
  while (got < sizeof line) {
    const ssize_t n = recv(fd, line + got, sizeof line - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    const char* lf = memchr(line + got, '\n', (size_t)n);
    got += (size_t)n;
    if (lf != NULL) {
      (void)!write(1, line, (size_t)(lf - line) + 1);
      break;
    }
  }
  close(fd);
  return 0;
}
