// Bounded connect, send and receive, on real Unix-domain sockets.
#include "velmar_transport/connection.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_peer.h"
#include "testing/scoped_env.h"
#include "velmar_posix/unix_socket.h"
#include "velmar_protocol/messages.h"
#include "velmar_transport/socket_io.h"

namespace transport::unix {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::count_open_fds;
using testing_support::FakePeer;
using testing_support::read_line;
using testing_support::read_to_end;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_all;

constexpr std::size_t MAX = velmar_protocol::MAX_FRAME_BYTES;

class Stopwatch {
 public:
  milliseconds elapsed() const {
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start_);
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

velmar_posix::Deadline in(std::chrono::nanoseconds d) { return velmar_posix::monotonic_now() + d; }

// Both ends of a connected socket pair: ours goes into a Connection, the other plays the
// application.
struct SocketPair {
  velmar_posix::UniqueFd ours;
  velmar_posix::UniqueFd peer;
  SocketPair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0) << std::strerror(errno);
    ours.reset(fds[0]);
    peer.reset(fds[1]);
  }
};

// A socket bound at `path`, listening when asked to (a file with nobody listening
// otherwise).
velmar_posix::UniqueFd bind_at(const std::string& path, bool listening) {
  velmar_posix::UniqueFd fd = velmar_posix::new_unix_socket();
  sockaddr_un address;
  const std::optional<std::size_t> size = velmar_posix::fill_socket_address(path, address);
  EXPECT_TRUE(size) << path;
  if (!size) return fd;
  EXPECT_EQ(
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), static_cast<socklen_t>(*size)),
      0)
      << path << ": " << std::strerror(errno);
  if (listening) {
    EXPECT_EQ(::listen(fd.get(), 4), 0);
  }
  return fd;
}

// The descriptor count once it has come back to `want`, or what it is after a while.
// Detached connect workers close their sockets on their own time.
int open_fds_settling_at(int want) {
  int now = count_open_fds();
  for (int i = 0; i < 200 && now != want; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    now = count_open_fds();
  }
  return now;
}

// The same, waiting until no more than `want` are open.
int open_fds_settling_at_most(int want) {
  int now = count_open_fds();
  for (int i = 0; i < 200 && now > want; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    now = count_open_fds();
  }
  return now;
}

// ---------------------------------------------------------------------------------------
// open

TEST(ConnectionOpen, ConnectsToTheApplicationAndExchangesFrames) {
  FakePeer peer([](int fd) {
    const std::string request = read_line(fd);
    write_all(fd, "{\"echo\":" + request.substr(0, request.size() - 1) + "}\n");
  });
  ScopedEnv socket_env("VELMAR_SOCKET", peer.path());
  const int before = count_open_fds();
  {
    auto connection = Connection::open(seconds(5));
    ASSERT_TRUE(connection) << connection.error().text();
    Connection& c = connection.value();
    EXPECT_NE(::fcntl(c.fd(), F_GETFD) & FD_CLOEXEC, 0) << "the socket must close on exec";
    const velmar_posix::Deadline deadline = in(seconds(5));
    EXPECT_TRUE(c.send("{\"v\":1}\n", deadline));
    EXPECT_EQ(c.receive(deadline), "{\"echo\":{\"v\":1}}\n");
  }
  EXPECT_EQ(open_fds_settling_at(before), before);
}

TEST(ConnectionOpen, ConnectErrorsComeBackAtOnce) {
  TempDir dir;
  const std::string no_listener = dir.path() + "/stale.sock";
  const velmar_posix::UniqueFd stale =
      bind_at(no_listener, false);  // a socket file nobody listens on

  struct Case {
    std::string name;
    std::string path;
    ErrorKind kind;
    int os_error;
  };
  const Case cases[] = {
      {"no socket file", dir.path() + "/missing.sock", ErrorKind::kNotFound, ENOENT},
      {"nobody listening", no_listener, ErrorKind::kConnectionRefused, ECONNREFUSED},
      {"a directory on the way is missing", dir.path() + "/nope/velmar.sock", ErrorKind::kNotFound,
       ENOENT},
      {"not a socket", dir.path(), ErrorKind::kConnectionRefused, ECONNREFUSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv socket_env("VELMAR_SOCKET", c.path);
    const int before = count_open_fds();
    const Stopwatch watch;
    auto connection = Connection::open(seconds(5));
    EXPECT_LT(watch.elapsed(), milliseconds(2500)) << "waited instead of failing at once";
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().kind(), c.kind) << connection.error().text();
    EXPECT_EQ(connection.error().os_error(), c.os_error) << connection.error().text();
    EXPECT_EQ(open_fds_settling_at(before), before);
  }
}

TEST(ConnectionOpen, NobodyListeningReadsAsConnectionRefused) {
  TempDir dir;
  const std::string path = dir.path() + "/stale.sock";
  const velmar_posix::UniqueFd stale = bind_at(path, false);
  ScopedEnv socket_env("VELMAR_SOCKET", path);
  auto connection = Connection::open(seconds(5));
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().text(),
            "Connection refused (os error " + std::to_string(ECONNREFUSED) + ")");
}

TEST(ConnectionOpen, PathsUpTo103BytesAreAccepted) {
  TempDir dir;
  struct Case {
    std::size_t length;
    bool accepted;
  };
  const Case cases[] = {{103, true}, {104, false}, {107, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string path = dir.path() + "/";
    path.append(c.length - path.size(), 's');
    ASSERT_EQ(path.size(), c.length);
    // A real listener at every length Linux can bind, so only the length decides.
    const velmar_posix::UniqueFd listener = bind_at(path, true);
    ScopedEnv socket_env("VELMAR_SOCKET", path);
    const int before = count_open_fds();
    {
      auto connection = Connection::open(seconds(5));
      ASSERT_EQ(connection.has_value(), c.accepted);
      if (!c.accepted) {
        EXPECT_EQ(connection.error().kind(), ErrorKind::kInvalidInput);
        EXPECT_EQ(connection.error().text(), "path must be shorter than SUN_LEN");
      }
    }
    EXPECT_EQ(open_fds_settling_at(before), before);
    ::unlink(path.c_str());
  }
}

TEST(ConnectToPath, RefusesPathsNoSocketAddressCanHold) {
  // The environment cannot carry a NUL byte, so this one is reached below open().
  struct Case {
    std::string name;
    std::string path;
    ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"NUL byte", std::string("/tmp/a\0b.sock", 13), ErrorKind::kInvalidInput,
       "paths must not contain interior null bytes"},
      {"104 bytes", "/" + std::string(103, 'p'), ErrorKind::kInvalidInput,
       "path must be shorter than SUN_LEN"},
      {"empty", "", ErrorKind::kNotFound, IoError::from_errno(ENOENT).text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = count_open_fds();
    auto fd = connect_to_path(c.path);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().kind(), c.kind);
    EXPECT_EQ(fd.error().text(), c.text);
    EXPECT_EQ(count_open_fds(), before);
  }
}

// Counted by the handler below.
std::atomic<int> interruptions{0};
void count_interruption(int) { interruptions.fetch_add(1); }

// A signal whose handler does not ask for interrupted calls to be restarted breaks off a
// connect that waits for room in a full backlog, again and again; the connect is carried
// on to its end all the same.
TEST(ConnectToPath, ConnectsThroughRepeatedInterruptions) {
  FakePeer peer(nullptr, /*backlog=*/0, /*accept_connections=*/false);
  std::vector<velmar_posix::UniqueFd> fillers = testing_support::fill_backlog(peer.path());
  ASSERT_FALSE(fillers.empty());
  if (!testing_support::full_backlog_holds_connects(peer.path())) {
    GTEST_SKIP() << "a connect to a full backlog is refused here, not held";
  }

  struct sigaction action {};
  action.sa_handler = count_interruption;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  interruptions = 0;

  // Signals this thread every 2 ms; after 300 ms it also makes room in the backlog.
  const pthread_t connecting = ::pthread_self();
  std::atomic<bool> connected{false};
  std::atomic<int> interruptions_before_room{0};
  std::thread interrupter([&] {
    const Stopwatch watch;
    bool room = false;
    while (!connected.load() && watch.elapsed() < seconds(10)) {
      ::pthread_kill(connecting, SIGUSR1);
      std::this_thread::sleep_for(milliseconds(2));
      if (!room && watch.elapsed() >= milliseconds(300)) {
        interruptions_before_room = interruptions.load();
        for (std::size_t i = 0; i < fillers.size(); ++i) {
          EXPECT_TRUE(peer.accept_waiting(seconds(5)).valid());
        }
        room = true;
      }
    }
  });
  auto fd = connect_to_path(peer.path());
  connected = true;
  interrupter.join();
  ASSERT_EQ(::sigaction(SIGUSR1, &previous, nullptr), 0);

  ASSERT_TRUE(fd) << fd.error().text();
  EXPECT_GT(interruptions_before_room.load(), 10) << "the connect was hardly interrupted";
  // The connection is the one the listener takes next.
  const velmar_posix::UniqueFd accepted = peer.accept_waiting(seconds(5));
  ASSERT_TRUE(accepted.valid());
  ASSERT_TRUE(write_all(fd.value().get(), "{}\n"));
  EXPECT_EQ(read_line(accepted.get()), "{}\n");
}

TEST(ConnectionOpen, BlockedConnectTimesOutAndTheLateSocketIsClosed) {
  // A listener that accepts nothing, with its backlog filled, holds the next connect.
  FakePeer peer(nullptr, /*backlog=*/0, /*accept_connections=*/false);
  const std::vector<velmar_posix::UniqueFd> fillers = testing_support::fill_backlog(peer.path());
  ASSERT_FALSE(fillers.empty());
  if (!testing_support::full_backlog_holds_connects(peer.path())) {
    GTEST_SKIP() << "a connect to a full backlog is refused here, not held";
  }

  ScopedEnv socket_env("VELMAR_SOCKET", peer.path());
  const int before = count_open_fds();
  const Stopwatch watch;
  auto connection = Connection::open(milliseconds(300));
  const milliseconds waited = watch.elapsed();
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().kind(), ErrorKind::kTimedOut);
  EXPECT_EQ(connection.error().text(), "timed out waiting on channel");
  EXPECT_GE(waited, milliseconds(280));
  EXPECT_LT(waited, milliseconds(3000));

  // Make room: the worker's connect completes behind the fillers, after open gave up.
  for (std::size_t i = 0; i < fillers.size(); ++i) {
    const velmar_posix::UniqueFd accepted(peer.accept_waiting(seconds(5)));
    ASSERT_TRUE(accepted.valid());
  }
  velmar_posix::UniqueFd late(peer.accept_waiting(seconds(10)));
  ASSERT_TRUE(late.valid()) << "the worker's connect never arrived";
  pollfd p{late.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1) << "the late socket was left open";
  char byte = 0;
  EXPECT_EQ(::recv(late.get(), &byte, 1, 0), 0) << "the client hung up without sending";
  late.reset();
  // No descriptor is left behind. (Under ASan on a loaded machine the count taken before
  // was once seen two higher than at the end, whatever held them; fewer is no leak.)
  EXPECT_LE(open_fds_settling_at_most(before), before);
}

TEST(ConnectionOpen, RefusesAPeerRunningAsAnotherUser) {
  if (::getuid() != 0) GTEST_SKIP() << "starting a peer as another user needs root";
  uid_t uid = 65534;
  if (const passwd* nobody = ::getpwnam("nobody")) uid = nobody->pw_uid;
  // The peer's group is root's: a check that read the peer's group id in place of its user
  // id would find root there and let the peer in.
  const gid_t gid = 0;
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string path = dir.path() + "/velmar.sock";
  sockaddr_un address;
  const std::optional<std::size_t> size = velmar_posix::fill_socket_address(path, address);
  ASSERT_TRUE(size);
  const auto address_size = static_cast<socklen_t>(*size);
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls here: the test process has threads.
    ::close(ready[0]);
    ::close(release[1]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const int fd = velmar_posix::new_unix_socket().release();
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), address_size) != 0 ||
        ::listen(fd, 4) != 0) {
      ::_exit(3);
    }
    if (::write(ready[1], "r\n", 2) != 2) ::_exit(4);
    char byte = 0;
    while (::read(release[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  const velmar_posix::UniqueFd ready_fd(ready[0]);
  velmar_posix::UniqueFd release_fd(release[1]);
  const bool listening = read_line(ready_fd.get(), seconds(10)) == "r\n";

  if (listening) {
    ScopedEnv socket_env("VELMAR_SOCKET", path);
    const int before = count_open_fds();
    auto connection = Connection::open(seconds(5));
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().kind(), ErrorKind::kPermissionDenied);
    EXPECT_EQ(connection.error().text(), "socket peer runs as another user");
    EXPECT_EQ(open_fds_settling_at(before), before) << "the refused socket was left open";
  }
  release_fd.reset();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(listening) << "the peer could not listen as nobody, exit " << WEXITSTATUS(status);
}

// ---------------------------------------------------------------------------------------
// send

TEST(ConnectionSend, EmptyBytesSucceedWithoutTouchingTheSocket) {
  // No socket at all: any socket call would fail, and so would a look at a passed deadline.
  Connection connection = Connection::adopt(velmar_posix::UniqueFd());
  EXPECT_TRUE(connection.send("", velmar_posix::monotonic_now() - seconds(1)));
  EXPECT_TRUE(connection.send("", in(seconds(1))));
}

TEST(ConnectionSend, WritesEveryByteBeforeTheDeadline) {
  SocketPair pair;
  Connection connection = Connection::adopt(std::move(pair.ours));
  std::string payload(3 * 1024 * 1024, 'x');  // well beyond the socket's buffer
  payload.back() = '\n';
  std::string got;
  std::thread reader([&] { got = read_line(pair.peer.get(), seconds(20)); });
  EXPECT_TRUE(connection.send(payload, in(seconds(20))));
  reader.join();
  EXPECT_EQ(got.size(), payload.size());
  EXPECT_EQ(got, payload);
}

TEST(ConnectionSend, PassedDeadlineFailsWithoutWriting) {
  SocketPair pair;
  Connection connection = Connection::adopt(std::move(pair.ours));
  EXPECT_FALSE(connection.send("{}\n", velmar_posix::monotonic_now()));
  EXPECT_FALSE(connection.send("{}\n", velmar_posix::monotonic_now() - milliseconds(1)));
  ::shutdown(pair.peer.get(), SHUT_WR);
  EXPECT_EQ(read_to_end(pair.peer.get(), milliseconds(200)), "");
}

TEST(ConnectionSend, GivesUpAtTheDeadlineWhenThePeerDoesNotRead) {
  SocketPair pair;
  Connection connection = Connection::adopt(std::move(pair.ours));
  const std::string payload(8 * 1024 * 1024, 'x');
  const Stopwatch watch;
  EXPECT_FALSE(connection.send(payload, in(milliseconds(300))));
  EXPECT_GE(watch.elapsed(), milliseconds(280));
  EXPECT_LT(watch.elapsed(), milliseconds(3000));
}

TEST(ConnectionSend, ClosedPeerIsAnOrdinaryFailure) {
  // SIGPIPE keeps its default action in the test process: a raised one ends the run.
  SocketPair pair;
  Connection connection = Connection::adopt(std::move(pair.ours));
  pair.peer.reset();
  EXPECT_FALSE(connection.send("{}\n", in(seconds(1))));
  EXPECT_FALSE(connection.send("{}\n", in(seconds(1))));
}

// ---------------------------------------------------------------------------------------
// receive

TEST(ConnectionReceive, HandsOutFramesOneAtATime) {
  struct Case {
    std::string name;
    std::vector<std::string> writes;  // by the peer, which then closes its side
    std::vector<std::optional<std::string>> want;
  };
  const std::string long_frame = std::string(3 * READ_BUFFER_BYTES + 5, 'l') + "\n";
  const Case cases[] = {
      {"a lone line feed", {"\n"}, {"\n", std::nullopt}},
      {"two frames in one write", {"{\"a\":1}\n{\"b\":2}\n"}, {"{\"a\":1}\n", "{\"b\":2}\n"}},
      {"a frame over several writes", {"{\"a\"", ":1", "}\n"}, {"{\"a\":1}\n"}},
      {"a frame longer than the buffer", {long_frame}, {long_frame, std::nullopt}},
      {"a partial frame, then end of stream", {"{\"a\":"}, {std::nullopt}},
      {"a frame and a partial one", {"{}\n{\"a\""}, {"{}\n", std::nullopt}},
      {"end of stream at once", {}, {std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    Connection connection = Connection::adopt(std::move(pair.ours));
    for (const std::string& w : c.writes) ASSERT_TRUE(write_all(pair.peer.get(), w));
    pair.peer.reset();
    for (const auto& want : c.want) EXPECT_EQ(connection.receive(in(seconds(5))), want);
  }
}

TEST(ConnectionReceive, LaterFramesComeFromTheBufferWithoutReading) {
  SocketPair pair;
  Connection connection = Connection::adopt(std::move(pair.ours));
  ASSERT_TRUE(write_all(pair.peer.get(), "{\"a\":1}\n{\"b\":2}\n"));
  EXPECT_EQ(connection.receive(in(seconds(5))), "{\"a\":1}\n");
  // From here a read on the socket sees end of stream at once; the buffered frame must
  // come out all the same, and only then does the end show.
  ASSERT_EQ(::shutdown(connection.fd(), SHUT_RD), 0);
  EXPECT_EQ(connection.receive(in(seconds(5))), "{\"b\":2}\n");
  EXPECT_EQ(connection.receive(in(seconds(5))), std::nullopt);
}

// Past the deadline (a process stopped and continued late), what has already arrived
// still counts: a whole frame is taken, from the buffer or the socket; a partial one is
// not, and nothing is waited for.
TEST(ConnectionReceive, PassedDeadlineTakesOnlyAWholeFrameAlreadyThere) {
  struct Case {
    std::string name;
    std::string first;  // received in time, leaving the rest of its read in the buffer
    std::string sent;   // by a peer that then stays connected and quiet
    std::vector<std::optional<std::string>> want;  // each received past the deadline
  };
  const std::string long_frame = std::string(3 * READ_BUFFER_BYTES + 5, 'l') + "\n";
  const Case cases[] = {
      {"a frame in the socket", "", "{\"a\":1}\n", {"{\"a\":1}\n", std::nullopt}},
      {"a frame in the buffer", "{\"a\":1}\n", "{\"a\":1}\n{\"b\":2}\n", {"{\"b\":2}\n"}},
      {"a frame longer than the buffer", "", long_frame, {long_frame, std::nullopt}},
      {"part of a frame", "", "{\"a\":", {std::nullopt}},
      {"part of a frame after a whole one in the buffer", "{}\n", "{}\n{\"a\"", {std::nullopt}},
      {"a frame, then part of one", "", "{}\n{\"a\"", {"{}\n", std::nullopt}},
      {"nothing", "", "", {std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    Connection connection = Connection::adopt(std::move(pair.ours));
    ASSERT_TRUE(write_all(pair.peer.get(), c.sent));
    if (!c.first.empty()) {
      ASSERT_EQ(connection.receive(in(seconds(5))), c.first);
    }
    // A look that waited would end here, after 2 s, rather than hang the test.
    ASSERT_TRUE(set_timeout(connection.fd(), false, seconds(2)));
    for (const auto& want : c.want) {
      const Stopwatch watch;
      EXPECT_EQ(connection.receive(velmar_posix::monotonic_now() - milliseconds(1)), want);
      EXPECT_LT(watch.elapsed(), milliseconds(1000)) << "waited past the deadline";
    }
  }
}

TEST(ConnectionReceive, TimesOutAtTheDeadline) {
  struct Case {
    std::string name;
    bool trickle;  // the peer sends a byte every 100 ms, never a line feed
  };
  for (const Case& c : {Case{"silent peer", false}, Case{"trickling peer", true}}) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    Connection connection = Connection::adopt(std::move(pair.ours));
    std::atomic<bool> done{false};
    std::thread peer([&] {
      for (int i = 0; i < 40 && !done.load(); ++i) {
        if (c.trickle) write_all(pair.peer.get(), "x");
        std::this_thread::sleep_for(milliseconds(100));
      }
    });
    const Stopwatch watch;
    EXPECT_EQ(connection.receive(in(milliseconds(500))), std::nullopt);
    const milliseconds waited = watch.elapsed();
    done = true;
    peer.join();
    // Each read may wait only for what is left of the deadline.
    EXPECT_GE(waited, milliseconds(480));
    EXPECT_LT(waited, milliseconds(2500));
  }
}

TEST(ConnectionReceive, FramesUpToTheLimitPassAndLongerOnesFailAtOnce) {
  struct Case {
    std::string name;
    std::string bytes;  // sent by a peer that then keeps the connection open and quiet
    bool received;
  };
  const Case cases[] = {
      {"exactly the limit", std::string(MAX - 1, 'x') + "\n", true},
      {"the limit without a line feed", std::string(MAX, 'x'), false},
      {"one byte over the limit", std::string(MAX, 'x') + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    Connection connection = Connection::adopt(std::move(pair.ours));
    std::thread peer([&] { write_all(pair.peer.get(), c.bytes, seconds(20)); });
    const Stopwatch watch;
    const std::optional<std::string> frame = connection.receive(in(seconds(20)));
    const milliseconds waited = watch.elapsed();
    ASSERT_EQ(frame.has_value(), c.received);
    if (frame) {
      EXPECT_EQ(frame->size(), MAX);
      EXPECT_TRUE(*frame == c.bytes);
    }
    // Failing means not waiting for a line feed that will never come.
    EXPECT_LT(waited, milliseconds(10'000));
    pair.peer.reset();  // lets a writer that was cut short give up
    peer.join();
  }
}

// ---------------------------------------------------------------------------------------
// time-out values

TEST(SocketTimeout, RemainingTimeBecomesSecondsAndMicroseconds) {
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds remaining;
    std::optional<TimeoutValue> want;
  };
  const Case cases[] = {
      {nanoseconds(0), std::nullopt},
      {nanoseconds(-1), std::nullopt},
      {nanoseconds(1), TimeoutValue{0, 1}},
      {nanoseconds(999), TimeoutValue{0, 1}},
      {nanoseconds(1'999), TimeoutValue{0, 1}},
      {nanoseconds(2'000), TimeoutValue{0, 2}},
      {milliseconds(300), TimeoutValue{0, 300'000}},
      {nanoseconds(1'000'000'000), TimeoutValue{1, 0}},
      {nanoseconds(1'000'000'500), TimeoutValue{1, 0}},
      {seconds(590) + nanoseconds(999'999'999), TimeoutValue{590, 999'999}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remaining.count());
    const std::optional<TimeoutValue> got = timeout_value(c.remaining);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want) << got->seconds << "s " << got->microseconds << "us";
    }
  }
}

}  // namespace
}  // namespace transport::unix
