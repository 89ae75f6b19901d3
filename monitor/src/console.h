// The person's console of --ask: what is drawn (the question asked, those queued behind it,
// the time left counting down), what is typed, and the whole event in the pager. The
// server tells it which questions are open; it hands back the answers typed, each bound
// to the question that was on the screen when the person began typing it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decisions.h"
#include "output.h"
#include "pager.h"
#include "question.h"
#include "terminal.h"
#include "velmar_protocol/json.h"

namespace monitor {

// After the question on the screen was taken away from the person (settled by ctl, its
// hook gone, out of time), how long keys are refused once the next one is drawn.
constexpr std::chrono::milliseconds ANSWER_GRACE{500};

// One open question as the console shows it. The pointers stay valid until the console
// is told the question is settled.
struct ConsoleQuestion {
  std::uint64_t number = 0;
  std::string agent;
  std::string event;
  const PermissionEvent* permission = nullptr;         // what can be answered
  const QuestionView* view = nullptr;                  // what is shown
  const velmar_protocol::Value* event_json = nullptr;  // the whole event, for the pager
  std::chrono::steady_clock::time_point deadline;
};

// "The person answered question `number` with `decision`."
struct TypedAnswer {
  std::uint64_t number = 0;
  Decision decision = Decision::kDeny;
};

class Console {
 public:
  using Clock = std::chrono::steady_clock;

  struct Setup {
    Output* text = nullptr;     // where the person reads
    Output* records = nullptr;  // held back too while the pager runs (the --json lines)
    int text_fd = -1;           // its terminal's size, and whether it is one
    int input_fd = -1;          // where the person types, read by lines; -1 for nobody
    Colors colors;
    bool deny_on_timeout = false;  // said in the question's first line
  };
  explicit Console(const Setup& setup);

  // The server's side: question N is open (it queues behind those already open), N is
  // settled (answered, withdrawn, out of time: however it ended).
  void open(const ConsoleQuestion& question);
  void settled(std::uint64_t number);

  // Text for the person from elsewhere (what was served), shown below the question; the
  // question is drawn again under it.
  void print(std::string_view text);
  // Something else was written where the question shows (the --json lines on the same
  // terminal): the question is drawn again.
  void printed() { printed_since_prompt_ = true; }
  // The terminal changed size: the question is drawn again in the new width.
  void redraw() { prompted_ = 0; }

  // What the key `f` shows: a text the server builds when asked. Without one, the console
  // says that there is nothing to show.
  void on_fired_key(std::function<std::string()> text) { fired_text_ = std::move(text); }

  // The descriptor to poll for typed input: -1 once input has ended, without --ask, and
  // while the pager has the terminal.
  int input_fd() const { return paging_ ? -1 : input_fd_; }
  // Someone can answer: there is input, and it has not ended.
  bool answering() const { return input_fd_ >= 0; }
  // Reads what has been typed and gives the answers in it (as a rule at most one). The
  // caller applies each only if its question is still open.
  std::vector<TypedAnswer> read_input();
  // The end of input was read: nobody is left to answer.
  bool input_ended() const { return input_ended_; }

  // When the console next needs turn(), and the turn itself: the pager's end noticed, the
  // question drawn when it changed or was pushed up, the time left counted down.
  Clock::time_point next_turn() const;
  void turn();
  bool paging() const { return paging_; }

 private:
  struct Open {
    ConsoleQuestion question;
    // Where its prompt, as first drawn when it was the one asked, ends in the output.
    std::optional<std::uint64_t> prompt_end;
  };

  Open* current() { return open_.empty() ? nullptr : &open_.front(); }
  void current_changed(bool taken_away);
  void discard_typeahead();
  void take_line(std::string_view line, std::vector<TypedAnswer>& answers);
  bool refused_in_grace(const Open& current);
  std::string header(const Open& q) const;
  void refresh_prompt();
  void count_down();
  void open_pager(const Open& q);
  void check_pager();

  Output* const text_;
  Output* const records_;
  const int text_fd_;
  const bool terminal_;        // the text goes to a terminal
  const bool input_terminal_;  // the typing comes from one
  int input_fd_;
  const Colors colors_;
  const bool deny_on_timeout_;
  bool input_ended_ = false;
  std::vector<Open> open_;
  std::string input_;  // a line being typed
  std::function<std::string()> fired_text_;
  // The question whose prompt was drawn last, how many screen rows the prompt takes, and
  // whether anything was printed below it since.
  std::uint64_t prompted_ = 0;
  std::size_t prompt_rows_ = 0;
  bool printed_since_prompt_ = false;
  Clock::time_point next_count_ = Clock::time_point::max();
  // The question asked, as last seen, and the one whose answer was handed back last.
  std::uint64_t asked_ = 0;
  std::uint64_t answered_ = 0;
  // When a question on the screen was last taken away from the person.
  std::optional<Clock::time_point> taken_away_at_;
  std::uint64_t taken_away_ = 0;
  // Keys are refused until then (the question asked changed under the person).
  std::optional<Clock::time_point> grace_until_;
  Pager pager_;
  bool paging_ = false;  // the pager has the terminal
};

// The screen rows `text` takes on a terminal `width` columns wide: each of its lines (SGR
// colour sequences take no room) as many rows as it wraps to, an empty line one.
std::size_t screen_rows_of(std::string_view text, std::size_t width);

}  // namespace monitor
