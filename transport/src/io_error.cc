// The transport's error value.
#include "velmar_transport/io_error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace transport {
namespace {

// strerror_r comes in two shapes: the XSI one returns 0 and fills the buffer, the GNU one
// returns the text (which may or may not be the buffer). One overload for each.
[[maybe_unused]] const char* description_from(int result, const char* buffer) {
  return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* description_from(const char* result, const char*) { return result; }

std::string describe(int error_number) {
  char buffer[256] = {};
  const char* text = description_from(::strerror_r(error_number, buffer, sizeof(buffer)), buffer);
  if (text == nullptr || *text == '\0') return "Unknown error " + std::to_string(error_number);
  return text;
}

}  // namespace

ErrorKind kind_from_errno(int error_number) {
  switch (error_number) {
    case ENOENT: return ErrorKind::kNotFound;
    case EACCES:
    case EPERM: return ErrorKind::kPermissionDenied;
    case ECONNREFUSED: return ErrorKind::kConnectionRefused;
    case ECONNRESET: return ErrorKind::kConnectionReset;
    case ETIMEDOUT: return ErrorKind::kTimedOut;
    case EINVAL: return ErrorKind::kInvalidInput;
    case EINTR: return ErrorKind::kInterrupted;
    case EAGAIN:  // also EWOULDBLOCK, the same number on Linux and macOS
      return ErrorKind::kWouldBlock;
    default: return ErrorKind::kOther;
  }
}

IoError IoError::from_errno(int error_number) {
  return IoError(kind_from_errno(error_number), error_number, {});
}

IoError IoError::with_message(ErrorKind kind, std::string message) {
  return IoError(kind, 0, std::move(message));
}

std::string IoError::text() const {
  if (errno_ == 0) return message_;
  return describe(errno_) + " (os error " + std::to_string(errno_) + ")";
}

}  // namespace transport
