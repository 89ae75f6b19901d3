// Large buffers on Linux: anonymous mappings aligned to 2 MiB and advised for huge pages.
#include <sys/mman.h>

#include <cstdint>

#include "large_buffer.h"

namespace relay {
namespace {

constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

char* allocate_large(std::size_t bytes) {
  const std::size_t size = round_up(bytes, HUGE_PAGE_BYTES);
  // Map one huge page more than needed, then trim both ends so the buffer starts on a
  // huge-page boundary: only aligned 2 MiB ranges can be backed by huge pages.
  const std::size_t mapped = size + HUGE_PAGE_BYTES;
  void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = round_up(start, HUGE_PAGE_BYTES);
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t tail = aligned + size;
  const std::uintptr_t mapped_end = start + mapped;
  if (mapped_end > tail) ::munmap(reinterpret_cast<void*>(tail), mapped_end - tail);
  // Advice only: without huge pages the buffer still works, page by page.
  ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<char*>(aligned);
}

void free_large(char* p, std::size_t bytes) {
  if (p != nullptr) ::munmap(p, round_up(bytes, HUGE_PAGE_BYTES));
}

}  // namespace relay
