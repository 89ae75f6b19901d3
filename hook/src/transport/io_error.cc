// The transport's error value.
#include "transport/io_error.h"

namespace transport {

ErrorKind kind_from_errno(int) { return ErrorKind::Other; }
// The message stays empty, so text() returns an empty string for errors built here.
IoError IoError::from_errno(int error_number) { return IoError(kind_from_errno(error_number), error_number, {}); }
// Number 0 means no errno lies behind the error.
IoError IoError::with_message(ErrorKind kind, std::string message) { return IoError(kind, 0, std::move(message)); }
std::string IoError::text() const { return message_; }

}  // namespace transport
