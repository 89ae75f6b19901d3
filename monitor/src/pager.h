// The whole of an event in the user's pager, while the monitor goes on serving.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace monitor {

class Pager {
 public:
  Pager() = default;
  ~Pager();  // removes the file; a pager still running is left to the user
  Pager(const Pager&) = delete;
  Pager& operator=(const Pager&) = delete;

  // Writes `text` to a temporary file and starts $PAGER (less when unset) on it, by
  // sh -c. False when it cannot: no file, or no process.
  bool open(std::string_view text);
  // Whether a pager started by open() still runs; once it has ended, its file is removed.
  bool running();

 private:
  pid_t pid_ = -1;
  std::string file_;
};

}  // namespace monitor
