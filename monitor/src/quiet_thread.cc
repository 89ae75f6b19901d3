// Threads that take no signals.
#include "quiet_thread.h"

#include <signal.h>

namespace monitor {

bool start_quiet_thread(void* (*run)(void*), void* arg, pthread_t* joinable) {
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  // A new thread inherits its creator's signal mask, so everything is blocked before
  // pthread_create; blocking inside `run` would leave a moment when a signal could land there.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t thread;
  const bool started = pthread_create(&thread, nullptr, run, arg) == 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (started && joinable != nullptr) *joinable = thread;
  if (started && joinable == nullptr) pthread_detach(thread);
  return started;
}

}  // namespace monitor
