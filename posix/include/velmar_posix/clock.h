// The one monotonic clock behind every deadline. On macOS it is the uptime clock, which
// stands still while the machine sleeps.
#pragma once

#include <chrono>

namespace velmar_posix {

struct MonotonicClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<MonotonicClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

// An absolute point on the monotonic clock, computed once and shared by several
// operations, each of which works with the time that remains.
using Deadline = MonotonicClock::time_point;

inline Deadline monotonic_now() { return MonotonicClock::now(); }

}  // namespace velmar_posix
