// Test support: holds SIGPIPE off the calling thread while it writes to pipes and sockets.
#pragma once

#include <signal.h>

namespace testing_support {

// While alive, SIGPIPE is blocked for the calling thread, so a write to a closed reader
// fails with EPIPE instead of ending the test process. A SIGPIPE raised meanwhile is taken
// off the pending set before the previous mask comes back. The process-wide disposition
// is left alone, so a test still notices code that would raise the signal itself.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
  }
  ~SigpipeGuard() {
    if (sigismember(&old_, SIGPIPE) == 1) return;  // blocked by an outer owner already
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      int taken = 0;
      sigwait(&pipe_only, &taken);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
};

}  // namespace testing_support
