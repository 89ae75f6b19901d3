// Where the application's socket lives.
#include "velmar_protocol/socket_path.h"

namespace velmar_protocol {

std::string socket_path() { return {}; }

}  // namespace velmar_protocol
