// Tests for reading the event: the completeness scanner and read_event over pipes and files.
#include "event_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay.h"
#include "request_line.h"
#include "testing/fake_peer.h"
#include "velmar_protocol/json_completeness.h"

namespace relay {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The scanner may call a text hopeless only when the relay's own check refuses it, and
// finds each valid object, array or string complete: over the conformance corpus and the
// agents' events, and (hopeless only) each of them with one byte replaced.
TEST(EventInputScanner, CallsHopelessOnlyWhatTheRelayRefuses) {
  std::vector<std::string> texts;
  for (const char* folder : {"/json-conformance", "/events"}) {
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(VELMAR_TESTDATA_DIR) + folder)) {
      if (entry.path().extension() != ".json") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  ASSERT_GT(texts.size(), 100u);
  const auto check = [](const std::string& text) {
    velmar_protocol::CompletenessScanner scanner;
    scanner.feed(text);
    const bool valid = measure_event(text).valid;
    if (scanner.hopeless()) {
      EXPECT_FALSE(valid) << "refused a valid text: " << text;
    }
    if (valid) {
      // And a valid object, array or string is found complete: an open input then ends.
      const std::size_t first = text.find_first_not_of(" \t\r\n");
      const bool closable = text[first] == '{' || text[first] == '[' || text[first] == '"';
      EXPECT_EQ(scanner.complete(), closable) << text;
    }
    return valid;
  };
  std::size_t refused_mutants = 0;
  for (const std::string& text : texts) {
    if (!check(text)) continue;
    // A valid text: every single-byte change that the scanner calls hopeless is refused.
    if (text.size() > 2048) continue;
    for (std::size_t i = 0; i < text.size(); ++i) {
      for (const char replacement :
           {'\0', '}', ']', ',', ':', '"', '\\', 'x', '1', ' ', 'e', '-'}) {
        std::string mutant = text;
        mutant[i] = replacement;
        velmar_protocol::CompletenessScanner scanner;
        scanner.feed(mutant);
        if (scanner.hopeless()) {
          EXPECT_FALSE(measure_event(mutant).valid) << "refused a valid text: " << mutant;
          ++refused_mutants;
        }
      }
    }
  }
  EXPECT_GT(refused_mutants, 0u);
}

// A pipe whose write end a scripted writer thread feeds, in steps.
class EventInputPipe : public ::testing::Test {
 protected:
  struct Step {
    std::chrono::milliseconds pause;  // before the bytes
    std::string bytes;
  };

  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    read_end_ = fds[0];
    write_end_ = fds[1];
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    if (writer_.joinable()) writer_.join();
    ::close(read_end_);
    if (write_end_ >= 0) ::close(write_end_);
  }

  // Writes the steps; closes the pipe after the last one when close_after, else only once
  // `hold_open` has passed (long after the reader should have given up).
  void start_writer(std::vector<Step> steps, bool close_after,
                    std::chrono::milliseconds hold_open = 3s) {
    const int fd = write_end_;
    write_end_ = -1;
    writer_ = std::thread([this, fd, steps = std::move(steps), close_after, hold_open] {
      for (const Step& s : steps) {
        std::this_thread::sleep_for(s.pause);
        testing_support::write_all(fd, s.bytes);
      }
      if (!close_after) {
        // Held open until the test is over.
        std::unique_lock<std::mutex> lock(mutex_);
        done_changed_.wait_for(lock, hold_open, [this] { return done_; });
      }
      ::close(fd);
    });
  }

  // read_event on the read end, with the time it took.
  std::pair<std::optional<std::string>, Clock::duration> read() {
    const auto start = Clock::now();
    std::optional<EventBytes> got = read_event(read_end_);
    const auto took = Clock::now() - start;
    if (!got) return {std::nullopt, took};
    return {std::string(got->view()), took};
  }

  int read_end_ = -1;
  int write_end_ = -1;
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread writer_;
};

TEST_F(EventInputPipe, InputThatEndsIsReadWholeAsItComes) {
  // A valid prefix is read on, however slowly it grows.
  start_writer({{0ms, "{\"a\":"}, {20ms, "[1"}, {20ms, "2]"}, {20ms, "}\n"}}, true);
  auto [got, took] = read();
  EXPECT_EQ(got, "{\"a\":[12]}\n");
}

TEST_F(EventInputPipe, EmptyInputIsEmptyNotAFailure) {
  start_writer({}, true);
  EXPECT_EQ(read().first, "");
}

TEST_F(EventInputPipe, CompleteEventOnAnOpenPipeEndsAfterTheGrace) {
  start_writer({{0ms, "{\"tool_input\":{\"command\":\"ls\"}}\n"}}, false);
  auto [got, took] = read();
  EXPECT_EQ(got, "{\"tool_input\":{\"command\":\"ls\"}}\n");
  EXPECT_GE(took, END_OF_INPUT_GRACE - 5ms);
  EXPECT_LT(took, 1500ms) << "the writer holds the pipe for 3 s";
}

TEST_F(EventInputPipe, BytesWithinTheGraceAreKept) {
  // Whitespace keeps the value complete; the grace is not extended by it.
  start_writer({{0ms, "[1]"}, {30ms, " \n"}}, false);
  auto [got, took] = read();
  EXPECT_EQ(got, "[1] \n");
  EXPECT_LT(took, 1500ms);
}

TEST_F(EventInputPipe, InputThatCanNeverBeOneJsonTextEndsTheReadAtOnce) {
  // The pipe stays open for 3 s: the read ends with the hopeless byte, not with the pipe.
  const std::vector<std::vector<Step>> inputs = {
      {{0ms, "{}"}, {20ms, "x"}},
      {{0ms, "{\"tool_input\":{\"command\":\"l"}, {20ms, std::string("s\0\"}}", 5)}},
      {{0ms, "[1,"}, {20ms, "]"}},
  };
  for (const auto& steps : inputs) {
    SCOPED_TRACE(steps.back().bytes);
    TearDown();
    done_ = false;
    SetUp();
    start_writer(steps, false);
    auto [got, took] = read();
    EXPECT_FALSE(got);
    EXPECT_LT(took, 1500ms);
  }
}

TEST_F(EventInputPipe, AnIncompleteValueIsAwaitedPastTheGrace) {
  start_writer({{0ms, "{\"a\":\"}"}, {300ms, "\"}"}}, false);
  auto [got, took] = read();
  EXPECT_EQ(got, "{\"a\":\"}\"}");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1500ms);
}

TEST_F(EventInputPipe, NonBlockingDescriptorIsWaitedOn) {
  ASSERT_EQ(::fcntl(read_end_, F_SETFL, ::fcntl(read_end_, F_GETFL) | O_NONBLOCK), 0);
  start_writer({{50ms, "\"late\""}, {50ms, "  "}}, true);
  EXPECT_EQ(read().first, "\"late\"  ");
}

TEST_F(EventInputPipe, LargeInputGrowsTheBufferAndKeepsEveryByte) {
  // Several MiB with escapes and nesting, arriving in pieces of odd sizes.
  std::string event = "{\"tool_response\":[";
  for (int i = 0; i < 40'000; ++i) {
    event += "{\"i\":" + std::to_string(i) + ",\"s\":\"" + std::string(80, 'a' + i % 26) +
             "\\\"}]\\\\\"},";
  }
  event += "null]}";
  std::vector<Step> steps;
  for (std::size_t at = 0; at < event.size(); at += 77'777) {
    steps.push_back({0ms, event.substr(at, 77'777)});
  }
  start_writer(std::move(steps), false);
  auto [got, took] = read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), event.size());
  EXPECT_TRUE(*got == event);
}

TEST(EventInputFile, RegularFileIsReadWhole) {
  testing_support::TempDir dir;
  for (const std::size_t size : {std::size_t{0}, std::size_t{1000}, std::size_t{3} << 20}) {
    SCOPED_TRACE(size);
    const std::string path = dir.path() + "/event.json";
    std::string content(size, 'x');
    for (std::size_t i = 0; i < size; i += 4096) content[i] = static_cast<char>('a' + i % 26);
    {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(testing_support::write_all(fd, content));
      ::close(fd);
    }
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::optional<EventBytes> got = read_event(fd);
    ::close(fd);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->view() == content);
  }
}

TEST(EventInputFile, EndlessDevicesEndTheReadAtOnce) {
  for (const char* device : {"/dev/zero", "/dev/urandom"}) {
    SCOPED_TRACE(device);
    const int fd = ::open(device, O_RDONLY);
    ASSERT_GE(fd, 0);
    const auto start = Clock::now();
    EXPECT_FALSE(read_event(fd));
    EXPECT_LT(Clock::now() - start, 1500ms);
    ::close(fd);
  }
}

TEST(EventInputFile, ReadErrorGivesNothing) {
  testing_support::TempDir dir;
  const int directory = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  EXPECT_FALSE(read_event(directory));  // read() fails with EISDIR
  ::close(directory);
}

}  // namespace
}  // namespace relay
