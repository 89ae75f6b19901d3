// Large buffers on macOS: the system allocator, which maps large blocks directly.
#include <cstdlib>

#include "large_buffer.h"

namespace relay {

std::size_t large_size(std::size_t bytes) { return bytes; }

char* allocate_large(std::size_t bytes) { return static_cast<char*>(std::malloc(bytes)); }

void free_large(char* p, std::size_t) { std::free(p); }

// The system allocator maps large blocks by itself; nothing to prepare.
void prepare_heap(std::size_t) {}

}  // namespace relay
