// The running executable, from the dynamic loader.
#include "self_path.h"

#include <limits.h>
#include <mach-o/dyld.h>
#include <stdlib.h>

#include <cstdint>
#include <vector>

namespace wire {

// Asks the loader twice, first only for the buffer size, then resolves the links; if the second
// call or realpath fails, the result is empty.
std::string executable_path() {
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return {};
  char resolved[PATH_MAX];
  if (::realpath(buffer.data(), resolved) == nullptr) return {};
  return resolved;
}

}  // namespace wire
