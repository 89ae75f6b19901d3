// Test support, linked into a test build of the program only: operator new that fails once,
// at the allocation whose number VELMAR_TEST_FAIL_ALLOCATION gives (counted from 1, over
// every thread), so that a test can make each allocation of a run the one that fails.
// When that allocation is reached, the file VELMAR_TEST_FAIL_ALLOCATION_MARK names is
// created: a run that does not create it made fewer allocations.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> allocations{0};

// The number of the allocation to fail; 0 for none. Read at the first allocation.
long failing_allocation() {
  static const long number = [] {
    const char* text = std::getenv("VELMAR_TEST_FAIL_ALLOCATION");
    return text == nullptr ? 0L : std::strtol(text, nullptr, 10);
  }();
  return number;
}

void mark_reached() {
  if (const char* path = std::getenv("VELMAR_TEST_FAIL_ALLOCATION_MARK")) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
}

void* allocate(std::size_t size, std::size_t alignment) {
  const long number = allocations.fetch_add(1) + 1;
  if (number == failing_allocation()) {
    mark_reached();
    return nullptr;
  }
  if (size == 0) size = 1;
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
  void* p = nullptr;
  return ::posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
}

void* allocate_or_throw(std::size_t size, std::size_t alignment) {
  void* p = allocate(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocate_or_throw(size, 0); }
void* operator new[](std::size_t size) { return allocate_or_throw(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) {
  return allocate_or_throw(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return allocate_or_throw(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
