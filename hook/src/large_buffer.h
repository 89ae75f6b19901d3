// Memory for the few large buffers of a run (a big event on standard input).
//
// Touching fresh memory costs one page fault per 4 KiB page, and for an event of
// megabytes those faults are most of the hook's time. Where the system offers it, this
// memory is backed by transparent huge pages: a few faults per 2 MiB instead of 512.
#pragma once

#include <cstddef>

namespace relay {

// The size of the buffer that allocate_large gives for a request of `bytes`: all of it is
// usable, and growing within it needs no new buffer.
std::size_t large_size(std::size_t bytes);

// At least `bytes` bytes of uninitialised memory, or nullptr. Free with free_large and
// the same size.
char* allocate_large(std::size_t bytes);
void free_large(char* p, std::size_t bytes);

// Readies the heap for about `bytes` of allocations that are about to follow (the value
// read from a big event and the request written from it), so that they too land on huge
// pages. Only advice: allocation works the same whatever it achieves.
void prepare_heap(std::size_t bytes);

}  // namespace relay
