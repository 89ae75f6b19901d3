// The monotonic clock on macOS: the uptime clock, which stands still while the machine
// sleeps, so a deadline does not run out during sleep.
#include <time.h>

#include "velmar_posix/clock.h"

namespace velmar_posix {

MonotonicClock::time_point MonotonicClock::now() noexcept {
  return time_point(duration(static_cast<rep>(clock_gettime_nsec_np(CLOCK_UPTIME_RAW))));
}

}  // namespace velmar_posix
