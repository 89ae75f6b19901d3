// The process queries on Linux, from /proc.
#include "process_query.h"

#include <unistd.h>

namespace process_query {

std::uint32_t self() { return static_cast<std::uint32_t>(::getpid()); }
std::optional<std::uint32_t> parent_of(std::uint32_t) { return std::nullopt; }
std::optional<std::string> name_of(std::uint32_t) { return std::nullopt; }

}  // namespace process_query
