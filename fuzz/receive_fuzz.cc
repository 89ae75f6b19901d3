// Fuzz target: Connection::receive over a socketpair fed in chunks of varying size.
//
// Input: bytes 0 and 1 seed the chunk sizes, the rest is the stream the peer writes
// before it closes its side. Each chunk goes out as one packet of a SOCK_SEQPACKET pair,
// so every read of the connection returns exactly one chunk, as a stream socket does when
// the bytes arrive in pieces. Every frame handed out must be exactly the next line of the
// stream; reading stops only at a tail without a line feed, and the deadline (far ahead)
// is never what ends it. Frames near the size limit have a target of their own
// (receive_limit_fuzz.cc), as each of those runs takes long.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "receive_harness.h"

namespace {

// Longer inputs would not fit the socket buffer as queued packets.
constexpr std::size_t MAX_INPUT_BYTES = 65536;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > MAX_INPUT_BYTES) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::vector<std::string_view> want = receive_harness::expected_frames(stream);
  std::size_t got = 0;
  const bool matched = receive_harness::receive_in_packets(
      stream, data[1] | (static_cast<std::uint32_t>(data[0]) << 8), want, got);
  receive_harness::require(matched, "a frame is not the next line of the stream");
  receive_harness::require(got == want.size(), "reading stopped before the last complete line");
  return 0;
}
