// Tests for reading the event: the completeness scanner and read_event over pipes and files.
#include "event_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_peer.h"

namespace relay {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(EventInputScanner, TellsACompleteValueFollowedOnlyByWhitespace) {
  struct Case {
    std::string_view input;
    bool complete;
  };
  const Case cases[] = {
      {"{}", true},
      {" \t\r\n{}\n \t\r", true},
      {R"({"a":[1,{"b":"]}"}],"c":"{["})", true},
      {R"([[[]],[]])", true},
      {R"("text")", true},
      {R"("a\"b")", true},
      {R"("a\\")", true},
      {R"({"k":"a\\\"}"})", true},
      {R"("a\\\")", false},  // the last quote is escaped: the string goes on
      {R"({"k":"}")", false},
      {"", false},
      {"  \n", false},
      {"{", false},
      {"[[]", false},
      {"{}x", false},
      {"{} {}", false},
      {"\"a\" \"b\"", false},
      {"{}\f", false},  // form feed is not JSON whitespace
      // Numbers and literals can only end with the input.
      {"123", false},
      {"true", false},
      {"null ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    CompletenessScanner whole;
    whole.feed(c.input);
    EXPECT_EQ(whole.complete(), c.complete);
    // Fed one byte at a time, the answer after the last byte is the same.
    CompletenessScanner bytewise;
    for (char ch : c.input) bytewise.feed(std::string_view(&ch, 1));
    EXPECT_EQ(bytewise.complete(), c.complete);
  }
}

TEST(EventInputScanner, NeverCompleteAgainOnceSomethingFollowsTheValue) {
  CompletenessScanner scanner;
  scanner.feed("{}");
  EXPECT_TRUE(scanner.complete());
  scanner.feed(" ");
  EXPECT_TRUE(scanner.complete());
  scanner.feed("]");
  EXPECT_FALSE(scanner.complete());
  scanner.feed(" {}");
  EXPECT_FALSE(scanner.complete());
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

TEST_F(EventInputPipe, InputThatEndsIsReadWholeWhateverItHolds) {
  // Trailing bytes are the reader's to refuse, not ours.
  start_writer({{0ms, "{\"a\":1}"}, {20ms, " x"}, {20ms, "\n{}"}}, true);
  auto [got, took] = read();
  EXPECT_EQ(got, "{\"a\":1} x\n{}");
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

TEST_F(EventInputPipe, TrailingBytesAfterTheValueMeanWaitingForTheEnd) {
  // Once something other than whitespace follows, the input is read to its real end, so
  // that the reader sees (and refuses) all of it.
  start_writer({{0ms, "{}"}, {20ms, "x"}, {300ms, "y"}}, true);
  auto [got, took] = read();
  EXPECT_EQ(got, "{}xy");
  EXPECT_GE(took, 300ms);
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

TEST(EventInputFile, ReadErrorGivesNothing) {
  testing_support::TempDir dir;
  const int directory = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  EXPECT_FALSE(read_event(directory));  // read() fails with EISDIR
  ::close(directory);
}

}  // namespace
}  // namespace relay
