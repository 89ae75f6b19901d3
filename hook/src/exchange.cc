// One relay request to the application and its final frame back.
#include "exchange.h"

namespace relay {

void blank_large_strings(velmar_protocol::Value&) {}
std::optional<std::string> encode_for_sending(velmar_protocol::RelayRequest&) { return std::nullopt; }
std::optional<velmar_protocol::AppFrame> exchange(velmar_protocol::RelayRequest) { return std::nullopt; }

}  // namespace relay
