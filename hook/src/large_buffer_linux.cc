// Large buffers on Linux: anonymous mappings aligned to 2 MiB and advised for huge pages.
#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "large_buffer.h"

namespace relay {
namespace {

constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

std::size_t large_size(std::size_t bytes) { return round_up(bytes, HUGE_PAGE_BYTES); }

char* allocate_large(std::size_t bytes) {
  const std::size_t size = large_size(bytes);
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
  if (p != nullptr) ::munmap(p, large_size(bytes));
}

void prepare_heap(std::size_t bytes) {
  // Blocks up to this size are carved from the heap instead of mapped one by one: the
  // whole run then lives in the prepared range.
  constexpr int HEAP_BLOCK_LIMIT = 32 << 20;
  ::mallopt(M_MMAP_THRESHOLD, HEAP_BLOCK_LIMIT);
  // Never give the heap back: the run is short, and trimming would undo the preparation.
  ::mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  // Grow the heap by `bytes` in a few steps (each below the limit, or it would be mapped
  // on its own), advise the new ranges for huge pages, and give them back to the
  // allocator: later blocks come from there, and stay untouched until used.
  constexpr std::size_t STEP_BYTES = std::size_t{16} << 20;
  constexpr std::size_t MAX_STEPS = 8;
  char* steps[MAX_STEPS] = {};
  std::size_t taken = 0;
  for (std::size_t i = 0; i < MAX_STEPS && taken < bytes; ++i) {
    char* p = static_cast<char*>(std::malloc(STEP_BYTES));
    if (p == nullptr) break;
    steps[i] = p;
    taken += STEP_BYTES;
  }
  for (std::size_t i = MAX_STEPS; i-- > 0;) {
    if (steps[i] == nullptr) continue;
    const auto start = reinterpret_cast<std::uintptr_t>(steps[i]);
    const std::uintptr_t first = round_up(start, HUGE_PAGE_BYTES);
    const std::uintptr_t last = (start + STEP_BYTES) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    std::free(steps[i]);
  }
}

}  // namespace relay
