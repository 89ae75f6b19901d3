// Reading and replacing a user's settings file without losing it: the new text goes to a
// temporary file in the same folder, is flushed to disk and renamed over the original,
// with the original's mode and owner, and the folder is flushed after; a copy of the
// original is kept beside it on the first change; a symbolic link is written through, and
// stays; a file that changed since it was read is not overwritten, checked as the last step
// before the rename. Paths are opened without blocking and must be regular files. A write
// that fails leaves nothing behind: no temporary file, no copy, no folder made for it.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <string>
#include <string_view>

#include "velmar_protocol/result.h"

namespace wire {

// A settings file as read.
struct FileSnapshot {
  std::string path;    // as named
  std::string target;  // the file itself: path, or where its symbolic links lead
  bool exists = false;
  std::string bytes;
  // Of the target, when it exists.
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  nlink_t links = 0;               // its names (hard links)
  bool replace_forbidden = false;  // append-only or immutable
};

// Reads the file at path. A missing file is a snapshot that does not exist; anything else
// that stops the read (a folder, a FIFO or device, a dangling link, no permission) is an
// error message.
velmar_protocol::Result<FileSnapshot, std::string> read_file(const std::string& path);

enum class Outcome {
  kDone,
  // The file is no longer what was read: read it again and start over.
  kChangedMeanwhile,
};

struct WriteResult {
  Outcome outcome = Outcome::kDone;
  std::string backup;  // the copy of the original made by this write, or empty
};

// Replaces the file with bytes, or creates it (and its missing folders) when it did not
// exist. Refuses with a message, having changed nothing: a read-only file or folder, an
// append-only or immutable file, a file with more than one name (a rewrite would leave the
// other names with the old text).
// keep_copy false: no copy of the original is made (it held nothing worth keeping).
velmar_protocol::Result<WriteResult, std::string> replace_file(const FileSnapshot& before,
                                                               std::string_view bytes,
                                                               bool keep_copy = true);

// Deletes the file (and a symbolic link to it), unless it changed since it was read; refuses
// what replace_file refuses.
velmar_protocol::Result<WriteResult, std::string> delete_file(const FileSnapshot& before);

// Where the copy of the original goes.
std::string backup_path(const std::string& target);

}  // namespace wire
