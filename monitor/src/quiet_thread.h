// Threads of the monitor's own that take no signals: signals reach the serving thread,
// whose poll they end.
#pragma once

#include <pthread.h>

namespace monitor {

// Starts `run(arg)` on a new thread with every signal blocked. With `joinable` the thread
// is kept there to be joined; without, it is detached. False when the system refused one.
bool start_quiet_thread(void* (*run)(void*), void* arg, pthread_t* joinable = nullptr);

}  // namespace monitor
