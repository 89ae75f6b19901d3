// Fuzz support: feeding a byte stream to Connection::receive over a socketpair, and the
// frames a correct reader hands out for it.
#pragma once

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

#include "velmar_posix/clock.h"
#include "velmar_posix/unique_fd.h"
#include "velmar_protocol/messages.h"
#include "velmar_transport/connection.h"

namespace receive_harness {

using velmar_protocol::MAX_FRAME_BYTES;

// Packets queued at most before reading starts; with the chunk sizes below they stay well
// within the default socket buffer, so no send blocks.
constexpr std::size_t MAX_PACKETS = 64;

inline void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

// The frames a correct reader hands out: each line in turn, up to the first one longer
// than the limit or the tail that has no line feed.
inline std::vector<std::string_view> expected_frames(std::string_view stream) {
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
inline bool receive_all(transport::unix::Connection& connection,
                        const std::vector<std::string_view>& want, std::size_t& got) {
  const velmar_posix::Deadline deadline = velmar_posix::monotonic_now() + std::chrono::hours(1);
  got = 0;
  while (std::optional<std::string> frame = connection.receive(deadline)) {
    if (got >= want.size() || *frame != want[got]) return false;
    ++got;
  }
  require(velmar_posix::monotonic_now() < deadline, "the deadline ended the reading");
  return true;
}

// The short stream: packets of the chunk sizes, queued whole before reading starts.
inline bool receive_in_packets(std::string_view stream, std::uint32_t seed,
                               const std::vector<std::string_view>& want, std::size_t& got) {
  int fds[2];
  require(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  transport::unix::Connection connection =
      transport::unix::Connection::adopt(velmar_posix::UniqueFd(fds[0]));
  const velmar_posix::UniqueFd peer(fds[1]);
  Chunks chunks(seed);
  for (std::size_t packets = 1; !stream.empty(); ++packets) {
    const std::size_t size =
        packets < MAX_PACKETS ? chunks.next() : transport::unix::READ_BUFFER_BYTES;
    const std::string_view packet = stream.substr(0, size);
    require(::send(peer.get(), packet.data(), packet.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(packet.size()),
            "send a packet");
    stream.remove_prefix(packet.size());
  }
  ::shutdown(peer.get(), SHUT_WR);
  return receive_all(connection, want, got);
}

// The long stream: a thread writes it unpaced into a stream socket while the connection
// reads.
inline bool receive_long_stream(const std::string& stream,
                                const std::vector<std::string_view>& want, std::size_t& got) {
  int fds[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  transport::unix::Connection connection =
      transport::unix::Connection::adopt(velmar_posix::UniqueFd(fds[0]));
  velmar_posix::UniqueFd peer(fds[1]);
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

}  // namespace receive_harness
