// Bounded connect, send and receive on the application's Unix-domain socket.
#include "transport/unix/connection.h"

namespace transport::unix {

// new char[] leaves the buffer uninitialised, so only bytes that a read has filled may be looked
// at.
Connection::Connection(UniqueFd fd) : fd_(std::move(fd)), buffer_(new char[READ_BUFFER_BYTES]) {}
velmar_protocol::Result<Connection, IoError> Connection::open(std::chrono::nanoseconds) {
  return velmar_protocol::fail(IoError::with_message(ErrorKind::Other, "not built yet"));
}
// Takes ownership of a descriptor that is already open; the caller must not close it afterwards.
Connection Connection::adopt(UniqueFd fd) { return Connection(std::move(fd)); }
bool Connection::send(std::string_view, Deadline) { return false; }
std::optional<std::string> Connection::receive(Deadline) { return std::nullopt; }

}  // namespace transport::unix
