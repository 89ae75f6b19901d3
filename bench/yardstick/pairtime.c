// Pair timer: runs two programs alternately on the same standard input and reports the
// median of the pairwise time ratios B/A, the median time of each, their peak memory and
// their page faults.
//
// usage: pairtime [-n PAIRS] [-w WARMUP] [-p] -i INPUT PROGRAM_A [ARGS...] --vs PROGRAM_B [ARGS...]
//
// Each program is started with posix_spawn (no shell, no wrapper process), with standard
// input opened on INPUT (or, with -p, a pipe that a writer process fills from INPUT) and
// standard output and error on /dev/null, and timed on the
// monotonic clock from just before the spawn to the return of wait4. The order alternates
// (A B, B A, A B, ...) so that neither side always runs on the warmer machine. Warm-up pairs
// are run first and not counted. Every run must exit with status 0.
//
// Output, one line of key=value pairs (times in microseconds, memory in KiB):
//   pairs=N a_us=... b_us=... ratio=... a_cpu_us=... b_cpu_us=... cpu_ratio=...
//   a_rss_kib=... b_rss_kib=... a_minflt=... b_minflt=...
// a_us, b_us and ratio are medians of the elapsed times and of their pairwise ratios; the
// cpu figures are the same for the CPU time the program itself used (user plus system),
// which waiting for a busy machine's cores inflates less. The rss figures are the maximum
// over all runs of ru_maxrss; minflt is the median count of minor page faults.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "write_all.h"

extern char** environ;

typedef struct {
  double us;
  double cpu_us;
  long maxrss_kib;
  long minflt;
} Sample;

static double now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

static void die(const char* what, const char* detail) {
  fprintf(stderr, "pairtime: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
  exit(2);
}

// With -p, standard input is a pipe that a child of the timer fills from INPUT, as an
// agent that writes the event would; otherwise it is INPUT itself.
static int use_pipe = 0;

// Forks a writer that copies `input` into a new pipe and returns the pipe's read end.
static int start_writer(const char* input, pid_t* writer) {
  int fds[2];
  if (pipe(fds) != 0) die("pipe", strerror(errno));
  *writer = fork();
  if (*writer < 0) die("fork", strerror(errno));
  if (*writer == 0) {
    close(fds[0]);
    const int in = open(input, O_RDONLY);
    if (in < 0) _exit(1);
    char buf[65536];
    ssize_t n;
    while ((n = read(in, buf, sizeof buf)) > 0) {
      if (write_all(fds[1], buf, (size_t)n, 0) != 0) _exit(0);  // the reader went away: fine
    }
    _exit(0);
  }
  close(fds[1]);
  return fds[0];
}

static Sample run_once(char* const argv[], const char* input) {
  posix_spawn_file_actions_t actions;
  pid_t writer = -1;
  const int read_end = use_pipe ? start_writer(input, &writer) : -1;
  if (posix_spawn_file_actions_init(&actions) != 0 ||
      (use_pipe ? posix_spawn_file_actions_adddup2(&actions, read_end, 0)
                : posix_spawn_file_actions_addopen(&actions, 0, input, O_RDONLY, 0)) != 0 ||
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) != 0 ||
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) != 0) {
    die("cannot set up the spawn", NULL);
  }
  Sample s;
  const double start = now_us();
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0], &actions, NULL, argv, environ);
  if (rc != 0) die(argv[0], strerror(rc));
  int status = 0;
  struct rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) die("wait4", strerror(errno));
  }
  s.us = now_us() - start;
  posix_spawn_file_actions_destroy(&actions);
  if (use_pipe) {
    close(read_end);
    while (waitpid(writer, NULL, 0) < 0 && errno == EINTR) {
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    char detail[64];
    snprintf(detail, sizeof detail, "ended with status %d", status);
    die(argv[0], detail);
  }
  s.cpu_us = (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
             (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  s.maxrss_kib = usage.ru_maxrss;
  s.minflt = usage.ru_minflt;
  return s;
}

static int compare_doubles(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

// Median of n values; sorts them in place.
static double median(double* v, int n) {
  qsort(v, (size_t)n, sizeof *v, compare_doubles);
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int main(int argc, char** argv) {
  int pairs = 20, warmup = 2;
  const char* input = NULL;
  int opt;
  while ((opt = getopt(argc, argv, "+n:w:i:p")) != -1) {
    switch (opt) {
      case 'p': use_pipe = 1; break;
      case 'n': pairs = atoi(optarg); break;
      case 'w': warmup = atoi(optarg); break;
      case 'i': input = optarg; break;
      default: die("usage: pairtime [-n PAIRS] [-w WARMUP] [-p] -i INPUT A... --vs B...", NULL);
    }
  }
  if (input == NULL || pairs < 1 || warmup < 0) die("need -i INPUT and PAIRS >= 1", NULL);
  if (access(input, R_OK) != 0) die(input, strerror(errno));

  char** a = argv + optind;
  char** b = NULL;
  for (char** p = a; *p != NULL; ++p) {
    if (strcmp(*p, "--vs") == 0) {
      *p = NULL;  // ends A's argument list
      b = p + 1;
      break;
    }
  }
  if (a[0] == NULL || b == NULL || b[0] == NULL) die("need PROGRAM_A ... --vs PROGRAM_B ...", NULL);

  for (int i = 0; i < warmup; ++i) {
    run_once(a, input);
    run_once(b, input);
  }

  double* a_us = calloc((size_t)pairs, sizeof(double));
  double* b_us = calloc((size_t)pairs, sizeof(double));
  double* ratio = calloc((size_t)pairs, sizeof(double));
  double* a_flt = calloc((size_t)pairs, sizeof(double));
  double* b_flt = calloc((size_t)pairs, sizeof(double));
  double* a_cpu = calloc((size_t)pairs, sizeof(double));
  double* b_cpu = calloc((size_t)pairs, sizeof(double));
  double* cpu_ratio = calloc((size_t)pairs, sizeof(double));
  if (!a_us || !b_us || !ratio || !a_flt || !b_flt || !a_cpu || !b_cpu || !cpu_ratio) {
    die("out of memory", NULL);
  }
  long a_rss = 0, b_rss = 0;
  for (int i = 0; i < pairs; ++i) {
    Sample sa, sb;
    if (i % 2 == 0) {
      sa = run_once(a, input);
      sb = run_once(b, input);
    } else {
      sb = run_once(b, input);
      sa = run_once(a, input);
    }
    a_us[i] = sa.us;
    b_us[i] = sb.us;
    ratio[i] = sb.us / sa.us;
    a_cpu[i] = sa.cpu_us;
    b_cpu[i] = sb.cpu_us;
    cpu_ratio[i] = sa.cpu_us > 0 ? sb.cpu_us / sa.cpu_us : 0;
    a_flt[i] = (double)sa.minflt;
    b_flt[i] = (double)sb.minflt;
    if (sa.maxrss_kib > a_rss) a_rss = sa.maxrss_kib;
    if (sb.maxrss_kib > b_rss) b_rss = sb.maxrss_kib;
  }
  printf(
      "pairs=%d a_us=%.1f b_us=%.1f ratio=%.3f a_cpu_us=%.1f b_cpu_us=%.1f cpu_ratio=%.3f "
      "a_rss_kib=%ld b_rss_kib=%ld a_minflt=%.0f b_minflt=%.0f\n",
      pairs, median(a_us, pairs), median(b_us, pairs), median(ratio, pairs), median(a_cpu, pairs),
      median(b_cpu, pairs), median(cpu_ratio, pairs), a_rss, b_rss, median(a_flt, pairs),
      median(b_flt, pairs));
  return 0;
}
