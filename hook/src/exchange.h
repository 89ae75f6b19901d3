// One relay request to the application and its final frame back: the request line (see
// request_line.h) sent, and the frames received.
#pragma once

#include <optional>
#include <string_view>

#include "velmar_posix/clock.h"
#include "velmar_protocol/messages.h"
#include "velmar_transport/connection.h"

namespace relay {

// The exchange for a request line (see write_request_line): the line can be released once
// it is sent. send_line takes the reply deadline (1 second) just before it opens the
// connection, waits at most 300 ms for the connection, and sends within the reply
// deadline; final_frame reads the answer, and after a Hold the one more frame within 590
// seconds. The connection is closed when the SentRequest goes.
struct SentRequest {
  transport::unix::Connection connection;
  velmar_posix::Deadline reply_deadline;
};
std::optional<SentRequest> send_line(std::string_view line);
std::optional<velmar_protocol::AppFrame> final_frame(SentRequest& sent);

}  // namespace relay
