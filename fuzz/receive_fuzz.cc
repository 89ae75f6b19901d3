// Fuzz target: Connection::receive over a socketpair fed in chunks of varying size.
//
// Input: bytes 0 and 1 seed the chunk sizes, the rest is the stream the peer writes
// before it closes its side. Each chunk goes out as one packet of a SOCK_SEQPACKET pair,
// so every read of the connection returns exactly one chunk, as a stream socket does when
// the bytes arrive in pieces. Inputs that start with 0xff 0xff (the seeds have some; a run
// costs about a second, so mutations seldom get there) stand for a stream that starts
// with a run of bytes without a line feed whose length lies within 64 bytes of
// MAX_FRAME_BYTES (byte 2 picks it), then the rest of the input; a thread writes that
// stream into a stream socket. Every frame handed out must be
// exactly the next line of the stream; reading stops at the first line over the limit or
// at a tail without a line feed, and the deadline (far ahead) is never what ends it.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "transport/clock.h"
#include "transport/unique_fd.h"
#include "transport/unix/connection.h"
#include "velmar_protocol/messages.h"

namespace {

using velmar_protocol::MAX_FRAME_BYTES;

// Packets queued at most before reading starts; with the chunk sizes below they stay well
// within the default socket buffer, so no send blocks.
constexpr std::size_t MAX_PACKETS = 64;
constexpr std::size_t MAX_INPUT_BYTES = 65536;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

// The frames a correct reader hands out: each line in turn, up to the first one longer
// than the limit or the tail that has no line feed.
std::vector<std::string_view> expected_frames(std::string_view stream) {
  std::vector<std::string_view> frames;
  for (;;) {
    const std::size_t lf = stream.find('\n');
    if (lf == std::string_view::npos || lf + 1 > MAX_FRAME_BYTES) return frames;
    frames.push_back(stream.substr(0, lf + 1));
    stream.remove_prefix(lf + 1);
  }
}

// Chunk sizes from a small generator: mostly short, now and then a whole read buffer.
class Chunks {
 public:
  explicit Chunks(std::uint32_t seed) : state_(seed * 2654435761u + 1) {}
  std::size_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    switch (state_ % 4) {
      case 0: return 1;
      case 1: return 1 + (state_ >> 8) % 16;
      case 2: return 1 + (state_ >> 8) % 512;
      default: return 1 + (state_ >> 8) % transport::unix::READ_BUFFER_BYTES;
    }
  }

 private:
  std::uint32_t state_;
};

// Every frame the connection hands out until it gives up; false as soon as one is not
// the next expected frame.
bool receive_all(transport::unix::Connection& connection,
                 const std::vector<std::string_view>& want, std::size_t& got) {
  const transport::Deadline deadline = transport::monotonic_now() + std::chrono::hours(1);
  got = 0;
  while (std::optional<std::string> frame = connection.receive(deadline)) {
    if (got >= want.size() || *frame != want[got]) return false;
    ++got;
  }
  require(transport::monotonic_now() < deadline, "the deadline ended the reading");
  return true;
}

// The short stream: packets of the chunk sizes, queued whole before reading starts.
bool receive_in_packets(std::string_view stream, std::uint32_t seed,
                        const std::vector<std::string_view>& want, std::size_t& got) {
  int fds[2];
  require(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  transport::unix::Connection connection =
      transport::unix::Connection::adopt(transport::UniqueFd(fds[0]));
  const transport::UniqueFd peer(fds[1]);
  Chunks chunks(seed);
  for (std::size_t packets = 1; !stream.empty(); ++packets) {
    const std::size_t size = packets < MAX_PACKETS ? chunks.next()
                                                   : transport::unix::READ_BUFFER_BYTES;
    const std::string_view packet = stream.substr(0, size);
    require(::send(peer.get(), packet.data(), packet.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(packet.size()),
            "send a packet");
    stream.remove_prefix(packet.size());
  }
  ::shutdown(peer.get(), SHUT_WR);
  return receive_all(connection, want, got);
}

// The long stream: a thread writes it into a stream socket while the connection reads.
bool receive_long_stream(const std::string& stream, const std::vector<std::string_view>& want,
                         std::size_t& got) {
  int fds[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  transport::unix::Connection connection =
      transport::unix::Connection::adopt(transport::UniqueFd(fds[0]));
  transport::UniqueFd peer(fds[1]);
  std::thread writer([&stream, &peer] {
    std::size_t pos = 0;
    while (pos < stream.size()) {
      const ssize_t n = ::send(peer.get(), stream.data() + pos,
                               std::min<std::size_t>(stream.size() - pos, 1 << 17), MSG_NOSIGNAL);
      if (n <= 0) break;  // the reader has shut its side
      pos += static_cast<std::size_t>(n);
    }
    ::shutdown(peer.get(), SHUT_WR);
  });
  const bool matched = receive_all(connection, want, got);
  ::shutdown(connection.fd(), SHUT_RDWR);  // unblocks a writer stuck on a full socket
  writer.join();
  return matched;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Longer inputs would not fit the socket buffer as queued packets.
  if (size < 2 || size > MAX_INPUT_BYTES) return 0;
  const bool long_run = size >= 3 && data[0] == 0xff && data[1] == 0xff;
  std::string stream;
  if (long_run) stream.assign(MAX_FRAME_BYTES - 64 + (data[2] & 0x7f), 'x');
  const std::size_t skip = long_run ? 3 : 2;
  stream.append(reinterpret_cast<const char*>(data) + skip, size - skip);
  const std::vector<std::string_view> want = expected_frames(stream);

  std::size_t got = 0;
  const bool matched =
      long_run
          ? receive_long_stream(stream, want, got)
          : receive_in_packets(stream, data[1] | (static_cast<std::uint32_t>(data[0]) << 8),
                               want, got);
  require(matched, "a frame is not the next line of the stream");
  require(got == want.size(), "reading stopped before the last complete line");
  return 0;
}
