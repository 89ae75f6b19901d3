// The monotonic clock on Linux.
#include <time.h>

#include "velmar_posix/clock.h"

namespace velmar_posix {

MonotonicClock::time_point MonotonicClock::now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return time_point(duration(static_cast<rep>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec));
}

}  // namespace velmar_posix
