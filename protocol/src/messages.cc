// Encoding and decoding of the messages on the socket.
#include "velmar_protocol/messages.h"

namespace velmar_protocol {

std::string encode(const RelayRequest&) { return {}; }
std::string encode(const CtlRequest&) { return {}; }
std::string encode(const Value&) { return {}; }
Result<AppFrame, ProtocolError> decode_app_frame(std::string_view) { return fail(ProtocolError(FrameTooLarge{})); }
Result<Value, ProtocolError> decode_value(std::string_view) { return fail(ProtocolError(FrameTooLarge{})); }

}  // namespace velmar_protocol
