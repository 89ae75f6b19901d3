// Fuzz target: Connection::receive at the frame size limit.
//
// Input: byte 0 picks the length of a run of bytes without a line feed, within 64 bytes
// of MAX_FRAME_BYTES either way; the rest of the input follows the run. A thread writes
// the stream into a stream socket. The frames handed out must be exactly the lines of the
// stream up to the first one longer than the limit, and the reading ends there or at a
// tail without a line feed, never by the deadline (far ahead).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "receive_harness.h"

namespace {

constexpr std::size_t MAX_TAIL_BYTES = 65536;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > MAX_TAIL_BYTES) return 0;
  std::string stream(velmar_protocol::MAX_FRAME_BYTES - 64 + (data[0] & 0x7f), 'x');
  stream.append(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<std::string_view> want = receive_harness::expected_frames(stream);
  std::size_t got = 0;
  const bool matched = receive_harness::receive_long_stream(stream, want, got);
  receive_harness::require(matched, "a frame is not the next line of the stream");
  receive_harness::require(got == want.size(), "reading stopped before the last complete line");
  return 0;
}
