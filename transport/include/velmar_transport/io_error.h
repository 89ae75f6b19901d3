// The transport's error value: a kind, and an OS error number or a message.
#pragma once

#include <string>

namespace transport {

enum class ErrorKind {
  kNotFound,
  kPermissionDenied,
  kConnectionRefused,
  kConnectionReset,
  kTimedOut,
  kInvalidInput,
  kInterrupted,
  kWouldBlock,
  kOther,
};

// The kind that an OS error number falls into (ENOENT is kNotFound, and so on).
ErrorKind kind_from_errno(int error_number);

class IoError {
 public:
  // An OS error: the kind follows from the number.
  static IoError from_errno(int error_number);
  static IoError with_message(ErrorKind kind, std::string message);

  ErrorKind kind() const { return kind_; }
  // The OS error number, or 0 when the error carries a message instead.
  int os_error() const { return errno_; }
  // The message; for an OS error the system's description of the number followed by
  // " (os error N)".
  std::string text() const;

 private:
  IoError(ErrorKind kind, int error_number, std::string message)
      : kind_(kind), errno_(error_number), message_(std::move(message)) {}
  ErrorKind kind_;
  int errno_;
  std::string message_;
};

}  // namespace transport
