// The person's console without a socket: an answer goes only to the question that was on
// the screen when the person typed it, and the rows a question takes on the screen.
#include "console.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "decisions.h"
#include "output.h"
#include "velmar_posix/unique_fd.h"

namespace monitor {
namespace {

using std::chrono::milliseconds;
using velmar_posix::UniqueFd;

// A console writing to a pipe that the test reads, typed at through another pipe.
class ConsoleRig {
 public:
  ConsoleRig() {
    int screen[2];
    int keys[2];
    if (::pipe(screen) != 0 || ::pipe(keys) != 0) return;
    screen_read_.reset(screen[0]);
    screen_write_.reset(screen[1]);
    keys_read_.reset(keys[0]);
    keys_write_.reset(keys[1]);
    ::fcntl(screen_read_.get(), F_SETFL, O_NONBLOCK);
    output_ = std::make_unique<Output>(screen_write_.get(), [](std::uint64_t) { return ""; });
    console_ = std::make_unique<Console>(Console::Setup{.text = output_.get(),
                                                        .records = nullptr,
                                                        .text_fd = screen_write_.get(),
                                                        .input_fd = keys_read_.get(),
                                                        .colors = {},
                                                        .deny_on_timeout = false});
    view_.tool = "Bash";
    view_.fields.emplace_back("command", "rm -rf ~/SECOND");
  }

  Console& console() { return *console_; }

  void open(std::uint64_t number) {
    console_->open({.number = number,
                    .agent = "claude",
                    .event = "PreToolUse",
                    .permission = find_permission_event("claude", "PreToolUse"),
                    .view = &view_,
                    .event_json = nullptr,
                    .deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60)});
  }

  // Lets the console draw, and waits until the screen shows the prompt of `number`.
  void draw(std::uint64_t number) {
    console_->turn();
    const std::string want = "question #" + std::to_string(number) + " ";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (screen_.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
      read_screen();
    }
    ASSERT_NE(screen_.find(want), std::string::npos) << screen_;
    ASSERT_TRUE(output_->drain(end));
  }

  // Types `keys` and gives what the console makes of them.
  std::vector<TypedAnswer> type(std::string_view keys) {
    EXPECT_EQ(::write(keys_write_.get(), keys.data(), keys.size()),
              static_cast<ssize_t>(keys.size()));
    pollfd p{keys_read_.get(), POLLIN, 0};
    ::poll(&p, 1, 1000);
    std::vector<TypedAnswer> answers = console_->read_input();
    console_->turn();
    output_->drain(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    read_screen();
    return answers;
  }

  const std::string& screen() const { return screen_; }

 private:
  void read_screen() {
    char chunk[4096];
    for (ssize_t n; (n = ::read(screen_read_.get(), chunk, sizeof chunk)) > 0;) {
      screen_.append(chunk, static_cast<std::size_t>(n));
    }
    std::this_thread::sleep_for(milliseconds(5));
  }

  UniqueFd screen_read_, screen_write_, keys_read_, keys_write_;
  std::unique_ptr<Output> output_;
  std::unique_ptr<Console> console_;
  QuestionView view_;
  std::string screen_;
};

std::string answers_text(const std::vector<TypedAnswer>& answers) {
  std::string text;
  for (const TypedAnswer& a : answers) {
    text += "#" + std::to_string(a.number) + " " + std::string(decision_name(a.decision)) + ";";
  }
  return text;
}

// Two questions; the first goes away, by the person's own answer or from under them; `y`
// typed 150 ms later is refused only when the first was taken away, and counts once the
// grace is over.
TEST(Console, AnAnswerGoesOnlyToTheQuestionThePersonSaw) {
  struct Case {
    const char* how;
    bool by_person;
  };
  for (const Case c : {Case{"taken away", false}, Case{"answered by the person", true}}) {
    SCOPED_TRACE(c.how);
    ConsoleRig rig;
    rig.open(1);
    rig.open(2);
    rig.draw(1);
    if (c.by_person) {
      EXPECT_EQ(answers_text(rig.type("n\n")), "#1 deny;");
    }
    rig.console().settled(1);
    rig.draw(2);
    std::this_thread::sleep_for(milliseconds(150));
    const std::size_t before = rig.screen().size();
    if (c.by_person) {
      EXPECT_EQ(answers_text(rig.type("y\n")), "#2 allow;");
      continue;
    }
    EXPECT_EQ(answers_text(rig.type("y\n")), "");
    EXPECT_NE(rig.screen().find("refused: question #1 was settled elsewhere and #2 took its place",
                                before),
              std::string::npos)
        << rig.screen().substr(before);
    EXPECT_NE(rig.screen().find("question #2 ", before), std::string::npos) << "drawn again";
    std::this_thread::sleep_for(ANSWER_GRACE);
    EXPECT_EQ(answers_text(rig.type("y\n")), "#2 allow;");
  }
}

// What was typed before a question could be seen is no answer to it: the rest of a line
// typed with the answer to the one before, a line begun before the question changed, and
// a line typed before any question was drawn.
TEST(Console, TypeaheadIsNotAnAnswerToTheNextQuestion) {
  {
    ConsoleRig rig;
    rig.open(1);
    rig.open(2);
    rig.draw(1);
    EXPECT_EQ(answers_text(rig.type("n\ny\n")), "#1 deny;");
    rig.console().settled(1);
    rig.draw(2);
    EXPECT_EQ(answers_text(rig.type("a\n")), "#2 ask;");  // "y" was not kept for #2
  }
  {
    ConsoleRig rig;
    rig.open(1);
    rig.open(2);
    rig.draw(1);
    EXPECT_EQ(answers_text(rig.type("y")), "");  // Enter not pressed yet
    rig.console().settled(1);
    rig.draw(2);
    std::this_thread::sleep_for(ANSWER_GRACE);
    EXPECT_EQ(answers_text(rig.type("\n")), "");
    EXPECT_EQ(answers_text(rig.type("n\n")), "#2 deny;");
  }
  {
    ConsoleRig rig;
    rig.open(1);
    EXPECT_EQ(answers_text(rig.type("y\n")), "");  // typed before it was drawn
    EXPECT_NE(rig.screen().find("question #1 is not on the screen yet"), std::string::npos)
        << rig.screen();
  }
}

// The key f shows what the server hands over, or says there is none; other words get the
// help line, with no answer.
TEST(Console, TheFiredKeyAndWordsThatAreNoAnswer) {
  ConsoleRig rig;
  EXPECT_EQ(answers_text(rig.type("f\n")), "");
  EXPECT_NE(rig.screen().find("no table of what fired is kept here\n"), std::string::npos)
      << rig.screen();
  rig.console().on_fired_key([] { return std::string("fired: 3 hooks\n"); });
  EXPECT_EQ(answers_text(rig.type("f\n")), "");
  EXPECT_NE(rig.screen().find("fired: 3 hooks\n"), std::string::npos) << rig.screen();
  rig.open(1);
  rig.draw(1);
  EXPECT_EQ(answers_text(rig.type("maybe\n")), "");
  EXPECT_NE(rig.screen().find("answer y (allow), n (deny), a (ask)"), std::string::npos)
      << rig.screen();
}

// Rows on the screen, not line feeds: what wraps takes more, colour takes nothing, a line
// filled to the last column takes one row, a wide character that does not fit moves on.
TEST(Console, ScreenRowsOfText) {
  struct Case {
    std::string text;
    std::size_t width;
    std::size_t rows;
  };
  const Case cases[] = {
      {"abc\n", 10, 1},
      {"abc\n\n", 10, 2},
      {std::string(10, 'x') + "\n", 10, 1},
      {std::string(11, 'x') + "\n", 10, 2},
      {"\x1b[1;33m" + std::string(10, 'x') + "\x1b[0m\n", 10, 1},
      {"中中中中中\n", 10, 1},
      {"x中中中中中\n", 10, 2},
      {"xxxxxxxxx中xxxxxxxxx\n", 10, 3},  // the wide one moves to the second row
      {"then\nno lf", 10, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(screen_rows_of(c.text, c.width), c.rows);
  }
}

}  // namespace
}  // namespace monitor
