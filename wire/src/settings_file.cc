// Reading and replacing settings files safely.
#include "settings_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "file_system.h"
#include "velmar_posix/unique_fd.h"
#include "velmar_posix/write_all.h"

namespace wire {
namespace {

using velmar_posix::UniqueFd;
using velmar_protocol::fail;

constexpr std::size_t READ_BUFFER_BYTES = 65536;
// Folders made for a new settings file: for the user only, like the files in them.
constexpr mode_t NEW_FOLDER_MODE = 0700;
constexpr mode_t NEW_FILE_MODE = 0600;

std::string system_error(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens a file for reading without ever waiting: a FIFO or a device swapped in for it
// opens at once, and is then told apart by fstat.
int open_to_read(const char* path) {
  return open_retrying(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
}

// Reads an open file to its end; an errno on failure.
int read_all(int fd, std::string& out) {
  std::vector<char> buffer(READ_BUFFER_BYTES);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

// Whether st is still the file of the snapshot, by identity, size and modification time.
bool same_stamp(const struct stat& st, const FileSnapshot& before) {
  const timespec modified = modified_time(st);
  return S_ISREG(st.st_mode) && st.st_dev == before.device && st.st_ino == before.inode &&
         st.st_size == before.size && modified.tv_sec == before.modified.tv_sec &&
         modified.tv_nsec == before.modified.tv_nsec;
}

// Whether the target still holds what was read, as the same file: its identity, size,
// modification time and bytes, and then its identity, size and time once more by name, so
// that a save made while the bytes were compared is seen too.
velmar_protocol::Result<bool, std::string> unchanged(const FileSnapshot& before) {
  UniqueFd fd(open_to_read(before.target.c_str()));
  if (!fd.valid()) {
    if (errno == ENOENT) return !before.exists;
    // A symbolic link (ELOOP) or a socket (ENXIO) in its place.
    if (errno == ELOOP || errno == ENXIO) return false;
    return fail(system_error("cannot read " + before.target + " again", errno));
  }
  if (!before.exists) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(system_error("cannot read " + before.target, errno));
  if (!same_stamp(st, before)) return false;
  std::string now;
  now.reserve(before.bytes.size());
  if (const int error = read_all(fd.get(), now); error != 0) {
    return fail(system_error("cannot read " + before.target + " again", error));
  }
  if (now != before.bytes) return false;
  return ::lstat(before.target.c_str(), &st) == 0 && same_stamp(st, before);
}

// Whether a folder lets this user write in it; checked on the mode too, so that root
// respects a folder made read-only.
bool writable(const std::string& path, const struct stat& st) {
  return (st.st_mode & 0222) != 0 && ::access(path.c_str(), W_OK) == 0;
}

// Removes the folders made for a write that did not happen, the deepest first; only empty
// ones go.
void remove_folders(const std::vector<std::string>& made) {
  for (auto folder = made.rbegin(); folder != made.rend(); ++folder) ::rmdir(folder->c_str());
}

// Makes the missing folders of a path, after checking that the nearest existing one may
// be written in. Adds the folders it made to `made`, outermost first; on an error, the
// ones it made are removed again.
velmar_protocol::Result<bool, std::string> make_folders(const std::string& folder,
                                                        std::vector<std::string>& made) {
  std::vector<std::string> missing;
  std::string existing = folder;
  struct stat st;
  while (::stat(existing.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(system_error("cannot use the folder " + existing, errno));
    missing.push_back(existing);
    existing = folder_of(existing);
  }
  if (!S_ISDIR(st.st_mode)) return fail(existing + " is not a folder");
  if (!writable(existing, st)) {
    return fail("the folder " + existing + " is read-only: nothing changed");
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), NEW_FOLDER_MODE) != 0) {
      if (errno == EEXIST) continue;
      const int error = errno;
      remove_folders(made);
      made.clear();
      return fail(system_error("cannot make the folder " + *it, error));
    }
    made.push_back(*it);
  }
  return true;
}

// A temporary file beside target holding bytes, flushed to disk, with the given mode and
// owner. Gives its path.
velmar_protocol::Result<std::string, std::string> write_temporary(const std::string& target,
                                                                  std::string_view bytes,
                                                                  mode_t mode, uid_t owner,
                                                                  gid_t group, bool set_owner) {
  std::string path = folder_of(target) + "/." + name_of(target) + ".velmar-wire-XXXXXX";
  UniqueFd fd(::mkstemp(path.data()));
  if (!fd.valid()) return fail(system_error("cannot write in " + folder_of(target), errno));
  const auto give_up = [&](const std::string& message) {
    ::unlink(path.c_str());
    return fail(message);
  };
  if (::fchmod(fd.get(), mode & 07777) != 0) {
    return give_up(system_error("cannot set the mode of " + path, errno));
  }
  if (set_owner && ::fchown(fd.get(), owner, group) != 0) {
    return give_up(system_error("cannot keep the owner of " + target, errno));
  }
  if (const auto written = velmar_posix::write_all(fd.get(), bytes); !written) {
    return give_up(system_error("cannot write " + path, written.error()));
  }
  if (const int error = flush_to_disk(fd.get()); error != 0) {
    return give_up(system_error("cannot flush " + path, error));
  }
  return path;
}

void sync_folder(const std::string& folder) {
  UniqueFd fd(open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY));
  if (fd.valid()) ::fsync(fd.get());
}

// A copy made by this write, to be taken back if the write does not happen.
struct Copy {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
};

// Takes back a copy made by this write, if it is still the one made.
void remove_copy(const Copy& copy) {
  struct stat st;
  if (copy.path.empty() || ::lstat(copy.path.c_str(), &st) != 0) return;
  if (st.st_dev == copy.device && st.st_ino == copy.inode) ::unlink(copy.path.c_str());
}

// The copy of the original, unless one is there already; an empty path then.
velmar_protocol::Result<Copy, std::string> keep_original(const FileSnapshot& before) {
  const std::string backup = backup_path(before.target);
  struct stat st;
  if (::lstat(backup.c_str(), &st) == 0) return Copy{};
  auto temporary = write_temporary(backup, before.bytes, before.mode, before.owner, before.group,
                                   before.owner != ::geteuid() || before.group != ::getegid());
  if (!temporary) return fail(temporary.error());
  Copy copy;
  if (::lstat(temporary.value().c_str(), &st) == 0) {
    copy.device = st.st_dev;
    copy.inode = st.st_ino;
  }
  const int linked = ::link(temporary.value().c_str(), backup.c_str());
  const int error = errno;
  ::unlink(temporary.value().c_str());
  if (linked != 0 && error != EEXIST) {
    return fail(system_error("cannot keep a copy of the original at " + backup, error));
  }
  if (linked == 0) copy.path = backup;
  return copy;
}

// What keeps an existing file from being replaced or deleted; empty when nothing does.
std::string cannot_change(const FileSnapshot& before) {
  if ((before.mode & 0222) == 0 || ::access(before.target.c_str(), W_OK) != 0) {
    return before.path + " is read-only: nothing changed";
  }
  if (before.replace_forbidden) {
    return before.path + " is append-only or immutable (chattr, chflags): nothing changed";
  }
  if (before.links > 1) {
    return before.path + " has " + std::to_string(before.links) +
           " names (hard links), and a new file would part them, leaving the others with the "
           "old text: nothing changed (make the other names symbolic links to it)";
  }
  const std::string folder = folder_of(before.target);
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || !writable(folder, st)) {
    return "the folder " + folder + " is read-only: nothing changed";
  }
  return {};
}

}  // namespace

std::string backup_path(const std::string& target) { return target + ".velmar-wire.bak"; }

velmar_protocol::Result<FileSnapshot, std::string> read_file(const std::string& path) {
  FileSnapshot snapshot;
  snapshot.path = path;
  snapshot.target = path;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return snapshot;
    return fail(system_error("cannot read " + path, errno));
  }
  if (S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
      if (errno == ENOENT) return fail(path + " is a symbolic link to a missing file");
      return fail(system_error("cannot follow the symbolic link " + path, errno));
    }
    snapshot.target = resolved;
  }
  UniqueFd fd(open_to_read(snapshot.target.c_str()));
  if (!fd.valid()) {
    if (errno == ENXIO) return fail(path + " is not a regular file");
    return fail(system_error("cannot read " + path, errno));
  }
  if (::fstat(fd.get(), &st) != 0) return fail(system_error("cannot read " + path, errno));
  if (!S_ISREG(st.st_mode)) return fail(path + " is not a regular file");
  if (const int error = read_all(fd.get(), snapshot.bytes); error != 0) {
    return fail(system_error("cannot read " + path, error));
  }
  snapshot.exists = true;
  snapshot.mode = st.st_mode;
  snapshot.owner = st.st_uid;
  snapshot.group = st.st_gid;
  snapshot.device = st.st_dev;
  snapshot.inode = st.st_ino;
  snapshot.size = st.st_size;
  snapshot.modified = modified_time(st);
  snapshot.links = st.st_nlink;
  snapshot.replace_forbidden = replace_forbidden(fd.get(), st);
  return snapshot;
}

velmar_protocol::Result<WriteResult, std::string> replace_file(const FileSnapshot& before,
                                                               std::string_view bytes,
                                                               bool keep_copy) {
  const std::string folder = folder_of(before.target);
  std::vector<std::string> made;
  if (before.exists) {
    if (std::string why = cannot_change(before); !why.empty()) return fail(std::move(why));
  } else {
    auto ready = make_folders(folder, made);
    if (!ready) return fail(ready.error());
  }
  const bool set_owner =
      before.exists && (before.owner != ::geteuid() || before.group != ::getegid());
  auto temporary =
      write_temporary(before.target, bytes, before.exists ? before.mode : NEW_FILE_MODE,
                      before.owner, before.group, set_owner);
  if (!temporary) {
    remove_folders(made);
    return fail(temporary.error());
  }
  const std::string& path = temporary.value();
  Copy copy;
  // Everything this write made goes again: nothing changed means nothing changed.
  const auto take_back = [&] {
    ::unlink(path.c_str());
    remove_copy(copy);
    remove_folders(made);
  };
  if (before.exists && keep_copy) {
    auto kept = keep_original(before);
    if (!kept) {
      take_back();
      return fail(kept.error());
    }
    copy = kept.value();
  }
  // The last step before the rename, so that a save made while the copy was written is
  // seen; any change, and the whole cycle starts over from reading.
  auto same = unchanged(before);
  if (!same || !same.value()) {
    take_back();
    if (!same) return fail(same.error());
    return WriteResult{Outcome::kChangedMeanwhile, {}};
  }
  if (!before.exists) {
    // A link fails where a file has appeared since: it is never replaced.
    if (::link(path.c_str(), before.target.c_str()) != 0) {
      const int error = errno;
      take_back();
      if (error == EEXIST) return WriteResult{Outcome::kChangedMeanwhile, {}};
      return fail(system_error("cannot create " + before.target, error));
    }
    ::unlink(path.c_str());
  } else if (::rename(path.c_str(), before.target.c_str()) != 0) {
    const int error = errno;
    take_back();
    return fail(system_error("cannot replace " + before.target, error));
  }
  sync_folder(folder);
  return WriteResult{Outcome::kDone, copy.path};
}

velmar_protocol::Result<WriteResult, std::string> delete_file(const FileSnapshot& before) {
  if (!before.exists) return WriteResult{};
  if (std::string why = cannot_change(before); !why.empty()) return fail(std::move(why));
  auto same = unchanged(before);
  if (!same) return fail(same.error());
  if (!same.value()) return WriteResult{Outcome::kChangedMeanwhile, {}};
  if (::unlink(before.target.c_str()) != 0) {
    return fail(system_error("cannot delete " + before.target, errno));
  }
  if (before.target != before.path) ::unlink(before.path.c_str());
  sync_folder(folder_of(before.target));
  return WriteResult{};
}

}  // namespace wire
