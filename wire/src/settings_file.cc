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

// Whether the target still holds what was read, as the same file.
velmar_protocol::Result<bool, std::string> unchanged(const FileSnapshot& before) {
  UniqueFd fd(open_retrying(before.target.c_str(), O_RDONLY | O_NOFOLLOW));
  if (!fd.valid()) {
    if (errno == ENOENT) return !before.exists;
    if (errno == ELOOP) return false;
    return fail(system_error("cannot read " + before.target + " again", errno));
  }
  if (!before.exists) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(system_error("cannot read " + before.target, errno));
  if (st.st_dev != before.device || st.st_ino != before.inode) return false;
  std::string now;
  if (const int error = read_all(fd.get(), now); error != 0) {
    return fail(system_error("cannot read " + before.target + " again", error));
  }
  return now == before.bytes;
}

// Whether a folder lets this user write in it; checked on the mode too, so that root
// respects a folder made read-only.
bool writable(const std::string& path, const struct stat& st) {
  return (st.st_mode & 0222) != 0 && ::access(path.c_str(), W_OK) == 0;
}

// Makes the missing folders of path, after checking that the nearest existing one may be
// written in.
velmar_protocol::Result<bool, std::string> make_folders(const std::string& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return fail(folder + " is not a folder");
    if (!writable(folder, st))
      return fail("the folder " + folder + " is read-only: nothing changed");
    return true;
  }
  if (errno != ENOENT) return fail(system_error("cannot use the folder " + folder, errno));
  auto parent = make_folders(folder_of(folder));
  if (!parent) return parent;
  if (::mkdir(folder.c_str(), NEW_FOLDER_MODE) != 0 && errno != EEXIST) {
    return fail(system_error("cannot make the folder " + folder, errno));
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
  if (::fsync(fd.get()) != 0) return give_up(system_error("cannot flush " + path, errno));
  return path;
}

void sync_folder(const std::string& folder) {
  UniqueFd fd(open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY));
  if (fd.valid()) ::fsync(fd.get());
}

// The copy of the original, unless one is there already. Gives its path, or empty.
velmar_protocol::Result<std::string, std::string> keep_original(const FileSnapshot& before) {
  const std::string backup = backup_path(before.target);
  struct stat st;
  if (::lstat(backup.c_str(), &st) == 0) return std::string();
  auto temporary = write_temporary(backup, before.bytes, before.mode, before.owner, before.group,
                                   before.owner != ::geteuid() || before.group != ::getegid());
  if (!temporary) return fail(temporary.error());
  const int linked = ::link(temporary.value().c_str(), backup.c_str());
  const int error = errno;
  ::unlink(temporary.value().c_str());
  if (linked != 0 && error != EEXIST) {
    return fail(system_error("cannot keep a copy of the original at " + backup, error));
  }
  return linked == 0 ? backup : std::string();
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
  UniqueFd fd(open_retrying(snapshot.target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return fail(system_error("cannot read " + path, errno));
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
  return snapshot;
}

velmar_protocol::Result<WriteResult, std::string> replace_file(const FileSnapshot& before,
                                                               std::string_view bytes,
                                                               bool keep_copy) {
  const std::string folder = folder_of(before.target);
  if (before.exists) {
    if ((before.mode & 0222) == 0 || ::access(before.target.c_str(), W_OK) != 0) {
      return fail(before.path + " is read-only: nothing changed");
    }
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !writable(folder, st)) {
      return fail("the folder " + folder + " is read-only: nothing changed");
    }
  } else {
    auto made = make_folders(folder);
    if (!made) return fail(made.error());
  }
  const bool set_owner =
      before.exists && (before.owner != ::geteuid() || before.group != ::getegid());
  auto temporary =
      write_temporary(before.target, bytes, before.exists ? before.mode : NEW_FILE_MODE,
                      before.owner, before.group, set_owner);
  if (!temporary) return fail(temporary.error());
  const std::string& path = temporary.value();
  const auto give_up = [&](std::string message) {
    ::unlink(path.c_str());
    return fail(std::move(message));
  };
  auto same = unchanged(before);
  if (!same) return give_up(same.error());
  if (!same.value()) {
    ::unlink(path.c_str());
    return WriteResult{Outcome::kChangedMeanwhile, {}};
  }
  WriteResult result;
  if (!before.exists) {
    // A link fails where a file has appeared since: it is never replaced.
    if (::link(path.c_str(), before.target.c_str()) != 0) {
      const int error = errno;
      ::unlink(path.c_str());
      if (error == EEXIST) return WriteResult{Outcome::kChangedMeanwhile, {}};
      return fail(system_error("cannot create " + before.target, error));
    }
    ::unlink(path.c_str());
  } else {
    if (keep_copy) {
      auto backup = keep_original(before);
      if (!backup) return give_up(backup.error());
      result.backup = backup.value();
    }
    if (::rename(path.c_str(), before.target.c_str()) != 0) {
      return give_up(system_error("cannot replace " + before.target, errno));
    }
  }
  sync_folder(folder);
  return result;
}

velmar_protocol::Result<WriteResult, std::string> delete_file(const FileSnapshot& before) {
  if (!before.exists) return WriteResult{};
  const std::string folder = folder_of(before.target);
  struct stat st;
  if ((before.mode & 0222) == 0 || ::access(before.target.c_str(), W_OK) != 0) {
    return fail(before.path + " is read-only: nothing changed");
  }
  if (::stat(folder.c_str(), &st) != 0 || !writable(folder, st)) {
    return fail("the folder " + folder + " is read-only: nothing changed");
  }
  auto same = unchanged(before);
  if (!same) return fail(same.error());
  if (!same.value()) return WriteResult{Outcome::kChangedMeanwhile, {}};
  if (::unlink(before.target.c_str()) != 0) {
    return fail(system_error("cannot delete " + before.target, errno));
  }
  if (before.target != before.path) ::unlink(before.path.c_str());
  sync_folder(folder);
  return WriteResult{};
}

}  // namespace wire
