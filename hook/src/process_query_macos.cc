// The process queries on macOS, from proc_pidinfo and proc_name.
#include "process_query.h"

#include <libproc.h>
#include <sys/proc_info.h>
#include <unistd.h>

namespace process_query {
namespace {

// proc_name copies at most this many bytes of the name.
constexpr int NAME_BUFFER_BYTES = 4095;

}  // namespace

std::uint32_t self() { return static_cast<std::uint32_t>(::getpid()); }

std::optional<std::uint32_t> parent_of(std::uint32_t pid) {
  struct proc_bsdinfo info {};
  // Any positive size is taken as success; only pbi_ppid is read. For a process of another
  // user the query fails (EPERM) unless this process runs as root: the walk ends there, as
  // at any failed query.
  const int n = ::proc_pidinfo(static_cast<int>(pid), PROC_PIDTBSDINFO, 0, &info,
                               static_cast<int>(sizeof info));
  if (n <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(info.pbi_ppid);
}

std::optional<std::string> name_of(std::uint32_t pid) {
  // proc_name copies the kernel's name field, 32 bytes with no NUL when the name fills it,
  // and returns strlen of the copy: the zeros after it end such a name.
  char buf[NAME_BUFFER_BYTES + 1] = {};
  const int n = ::proc_name(static_cast<int>(pid), buf, NAME_BUFFER_BYTES);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

Facts facts_of(std::uint32_t pid, bool with_parent) {
  Facts facts{name_of(pid), std::nullopt};
  if (with_parent) facts.parent = parent_of(pid);
  return facts;
}

}  // namespace process_query
