// Fuzz target: Connection::receive over a socketpair fed in chunks of varying size.
//
// Input: byte 0 holds options, byte 1 seeds the chunk sizes, the rest is the stream the
// peer writes before it closes its side. With the top bit of byte 0 set, the stream starts
// with a run of bytes without a line feed whose length lies within 64 bytes of
// MAX_FRAME_BYTES, so the frame limit is reached. Every frame handed out must be exactly
// the next line of the stream; reading stops at the first line over the limit or at a
// tail without a line feed, and the deadline (far ahead) is never what ends it.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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

// Chunk sizes from a small generator: mostly short, now and then up to twice the read
// buffer, and large through the long run so that it goes by quickly.
class Chunks {
 public:
  explicit Chunks(std::uint32_t seed) : state_(seed * 2654435761u + 1) {}
  std::size_t next(bool long_run) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    if (long_run) return 65536 + state_ % 65536;
    switch (state_ % 4) {
      case 0: return 1;
      case 1: return 1 + (state_ >> 8) % 16;
      case 2: return 1 + (state_ >> 8) % 512;
      default: return 1 + (state_ >> 8) % (2 * transport::unix::READ_BUFFER_BYTES);
    }
  }

 private:
  std::uint32_t state_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t options = data[0];
  std::string stream;
  std::size_t long_run = 0;
  if ((options & 0x80) != 0) {
    long_run = MAX_FRAME_BYTES - 64 + (options & 0x7f);
    stream.assign(long_run, 'x');
  }
  stream.append(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::vector<std::string_view> want = expected_frames(stream);

  int fds[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  transport::unix::Connection connection =
      transport::unix::Connection::adopt(transport::UniqueFd(fds[0]));
  transport::UniqueFd peer(fds[1]);
  const int reader_fd = fds[0];

  std::atomic<bool> reader_done{false};
  std::thread writer([&] {
    Chunks chunks(data[1] | (static_cast<std::uint32_t>(options) << 8));
    std::size_t pos = 0;
    while (pos < stream.size() && !reader_done.load()) {
      const std::size_t chunk = std::min(chunks.next(pos < long_run), stream.size() - pos);
      const ssize_t n = ::send(peer.get(), stream.data() + pos, chunk, MSG_NOSIGNAL);
      if (n <= 0) break;  // the reader has shut its side
      pos += static_cast<std::size_t>(n);
      // Let the reader take this chunk before the next one goes out, so that its reads
      // see the chunk boundaries.
      if (pos < long_run) continue;
      for (;;) {
        int pending = 0;
        if (reader_done.load() || ::ioctl(reader_fd, FIONREAD, &pending) != 0 || pending == 0) {
          break;
        }
        std::this_thread::yield();
      }
    }
    ::shutdown(peer.get(), SHUT_WR);
  });

  const transport::Deadline deadline = transport::monotonic_now() + std::chrono::hours(1);
  std::size_t got = 0;
  bool matched = true;
  while (std::optional<std::string> frame = connection.receive(deadline)) {
    if (got >= want.size() || *frame != want[got]) {
      matched = false;
      break;
    }
    ++got;
  }
  reader_done.store(true);
  ::shutdown(reader_fd, SHUT_RDWR);  // unblocks a writer stuck on a full socket
  writer.join();

  require(matched, "a frame is not the next line of the stream");
  require(got == want.size(), "reading stopped before the last complete line");
  require(transport::monotonic_now() < deadline, "the deadline ended the reading");
  return 0;
}
