// Fast stand-in for the application: answers every request line at once.
//
// usage: fastapp -s SOCKET [-r REPLY_LINE] [-c CAPTURE_FILE]
//
// Listens on the Unix socket SOCKET (replacing a stale socket file). For each connection it
// reads up to and including the first line feed, writes REPLY_LINE (default
// {"output":null}) and a line feed, and closes. With -c, each request line is also written
// to CAPTURE_FILE (replaced on every connection, complete before the answer is sent), which
// lets the caller compare what different relays sent. Runs until SIGTERM or SIGINT, then
// removes the socket file.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "write_all.h"

enum { CHUNK_BYTES = 256 * 1024 };

static volatile sig_atomic_t stopping = 0;

static void on_stop(int sig) {
  (void)sig;
  stopping = 1;
}

// Reads one request line from the connection; returns 0 once the line feed was seen.
static int serve(int conn, char* chunk, const char* capture) {
  // A client that connects and never writes (a connect that completed after its caller
  // stopped waiting) must not stall the loop for the next one.
  const struct timeval limit = {2, 0};
  setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  int out = -1;
  if (capture != NULL) {
    out = open(capture, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return -1;
  }
  int ok = -1;
  for (;;) {
    const ssize_t n = recv(conn, chunk, CHUNK_BYTES, 0);
    if (n < 0 && errno == EINTR && !stopping) continue;
    if (n <= 0) break;
    const char* lf = memchr(chunk, '\n', (size_t)n);
    const size_t take = lf ? (size_t)(lf - chunk) + 1 : (size_t)n;
    if (out >= 0 && write_all(out, chunk, take, 0) != 0) break;
    if (lf) {
      ok = 0;
      break;
    }
  }
  if (out >= 0) close(out);
  return ok;
}

int main(int argc, char** argv) {
  const char* path = NULL;
  const char* reply = "{\"output\":null}";
  const char* capture = NULL;
  int opt;
  while ((opt = getopt(argc, argv, "s:r:c:")) != -1) {
    switch (opt) {
      case 's': path = optarg; break;
      case 'r': reply = optarg; break;
      case 'c': capture = optarg; break;
      default:
        fprintf(stderr, "usage: fastapp -s SOCKET [-r REPLY_LINE] [-c CAPTURE_FILE]\n");
        return 2;
    }
  }
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path == NULL || strlen(path) >= sizeof addr.sun_path) {
    fprintf(stderr, "fastapp: need -s SOCKET shorter than %zu bytes\n", sizeof addr.sun_path);
    return 2;
  }
  memcpy(addr.sun_path, path, strlen(path));

  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop;  // no SA_RESTART: accept must return so the loop can end
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);

  const size_t reply_len = strlen(reply);
  char* answer = malloc(reply_len + 1);
  char* chunk = malloc(CHUNK_BYTES);
  if (answer == NULL || chunk == NULL) return 2;
  memcpy(answer, reply, reply_len);
  answer[reply_len] = '\n';

  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    perror("fastapp: socket");
    return 2;
  }
  unlink(path);
  if (bind(listener, (const struct sockaddr*)&addr, sizeof addr) != 0 ||
      listen(listener, 64) != 0) {
    perror("fastapp: bind/listen");
    return 2;
  }
  while (!stopping) {
    const int conn = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (conn < 0) continue;  // EINTR on shutdown, or a client gone before accept
    if (serve(conn, chunk, capture) == 0) write_all(conn, answer, reply_len + 1, 1);
    close(conn);
  }
  close(listener);
  unlink(path);
  return 0;
}
