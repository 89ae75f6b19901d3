// What the file layer needs from the system that differs between Linux and macOS.
#pragma once

#include <sys/stat.h>
#include <time.h>

namespace wire {

// The modification time of a file, to the nanosecond where the file system keeps it.
timespec modified_time(const struct stat& st);

// Whether the file's own flags keep it from being replaced or deleted (append-only or
// immutable). fd is the file open for reading; false when the flags cannot be read.
bool replace_forbidden(int fd, const struct stat& st);

// Writes the file's data through to the disk itself: 0 or an errno.
int flush_to_disk(int fd);

}  // namespace wire
