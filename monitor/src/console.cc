// The person's console of --ask.
#include "console.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "screen_text.h"
#include "strip.h"

namespace monitor {
namespace {

constexpr std::size_t READ_CHUNK_BYTES = 8192;
constexpr std::size_t MAX_TYPED_LINE_BYTES = 1024;
// Typeahead read and thrown away at once, at most (a pipe that is never empty).
constexpr std::size_t MAX_DISCARDED_BYTES = 1 << 16;
// How long a typed answer waits for its question's prompt to be reported written.
constexpr std::chrono::milliseconds PROMPT_WRITTEN_WAIT{50};
// How often the console looks whether the pager has ended.
constexpr std::chrono::milliseconds PAGER_CHECK{100};
// Lines of the screen a question leaves to what is around it.
constexpr std::size_t QUESTION_MARGIN_LINES = 6;
constexpr std::size_t MIN_QUESTION_LINES = 8;

std::string decimal(std::uint64_t n) { return std::to_string(n); }

// The length of the SGR sequence (ESC [ ... m, or any CSI) at `text[i]`, or 0.
std::size_t csi_length(std::string_view text, std::size_t i) {
  if (text[i] != '\x1b' || i + 1 >= text.size() || text[i + 1] != '[') return 0;
  for (std::size_t k = i + 2; k < text.size(); ++k) {
    const auto byte = static_cast<unsigned char>(text[k]);
    if (byte >= 0x40 && byte <= 0x7E) return k - i + 1;
  }
  return text.size() - i;
}

}  // namespace

std::size_t screen_rows_of(std::string_view text, std::size_t width) {
  width = std::max<std::size_t>(width, 1);
  std::size_t rows = 0;
  std::size_t column = 0;
  bool line_open = false;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t skip = csi_length(text, i)) {
      i += skip;
      continue;
    }
    const CodePoint c = code_point_at(text, i);
    i += c.bytes;
    if (c.value == '\n') {
      ++rows;
      column = 0;
      line_open = false;
      continue;
    }
    const std::size_t w = char_columns(c.value);
    // The terminal moves a character that does not fit to the next row; a row filled to
    // its last column waits for the next character before it wraps.
    if (column + w > width && column > 0) {
      ++rows;
      column = 0;
    }
    column += w;
    line_open = true;
  }
  return rows + (line_open ? 1 : 0);
}

Console::Console(const Setup& setup)
    : text_(setup.text),
      records_(setup.records),
      text_fd_(setup.text_fd),
      terminal_(::isatty(setup.text_fd) != 0),
      input_terminal_(setup.input_fd >= 0 && ::isatty(setup.input_fd) != 0),
      input_fd_(setup.input_fd),
      colors_(setup.colors),
      deny_on_timeout_(setup.deny_on_timeout) {}

void Console::open(const ConsoleQuestion& question) {
  open_.push_back({question, std::nullopt});
  if (open_.size() == 1) current_changed(false);
}

void Console::settled(std::uint64_t number) {
  const auto it = std::find_if(open_.begin(), open_.end(),
                               [&](const Open& q) { return q.question.number == number; });
  if (it == open_.end()) return;
  const bool was_asked = it == open_.begin();
  // On the screen and not ended by the person's own answer: taken away from under them.
  const bool taken_away = was_asked && it->prompt_end && number != answered_;
  open_.erase(it);
  if (was_asked) current_changed(taken_away);
}

// The question asked is another one now: what was typed so far was meant for the one
// before, or for none.
void Console::current_changed(bool taken_away) {
  const Open* now_asked = current();
  if (taken_away) {
    taken_away_at_ = Clock::now();
    taken_away_ = asked_;
  }
  asked_ = now_asked != nullptr ? now_asked->question.number : 0;
  grace_until_.reset();
  discard_typeahead();
}

// Throws away what was typed and not yet taken: the line being typed, and on a terminal
// the typeahead; from a pipe, what it holds now.
void Console::discard_typeahead() {
  input_.clear();
  if (input_fd_ < 0) return;
  if (input_terminal_) {
    ::tcflush(input_fd_, TCIFLUSH);
    return;
  }
  char chunk[READ_CHUNK_BYTES];
  for (std::size_t total = 0; total < MAX_DISCARDED_BYTES;) {
    pollfd p{input_fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) return;
    const ssize_t n = ::read(input_fd_, chunk, sizeof chunk);
    if (n <= 0) return;  // an end of input is read again, and taken, by read_input()
    total += static_cast<std::size_t>(n);
  }
}

void Console::print(std::string_view text) {
  static_cast<void>(text_->put(text));
  printed_since_prompt_ = true;
}

std::vector<TypedAnswer> Console::read_input() {
  std::vector<TypedAnswer> answers;
  if (input_fd_ < 0) return answers;
  char chunk[READ_CHUNK_BYTES];
  const ssize_t n = ::read(input_fd_, chunk, sizeof chunk);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return answers;
  if (n <= 0) {
    input_fd_ = -1;
    input_ended_ = true;
    return answers;
  }
  input_.append(chunk, static_cast<std::size_t>(n));
  // A line this long is no answer; dropping it keeps the buffer small.
  if (input_.find('\n') == std::string::npos && input_.size() > MAX_TYPED_LINE_BYTES) {
    input_.clear();
  }
  for (std::size_t end = input_.find('\n'); end != std::string::npos; end = input_.find('\n')) {
    const std::string line = input_.substr(0, end);
    input_.erase(0, end + 1);
    take_line(line, answers);
    if (!answers.empty()) {
      // Whatever follows was typed before the next question could be seen.
      input_.clear();
      break;
    }
  }
  return answers;
}

void Console::take_line(std::string_view line, std::vector<TypedAnswer>& answers) {
  if (line.find('\f') != std::string_view::npos) {
    // Ctrl-L: a clean screen with the question on it.
    if (terminal_) print("\x1b[H\x1b[2J");
    prompted_ = 0;
    return;
  }
  const std::string word(strip(line));
  if (word.empty()) return;
  if (word == "f" || word == "F") {
    print(fired_text_ ? fired_text_() : "no table of what fired is kept here\n");
    return;
  }
  Open* q = current();
  if (q == nullptr) {
    print("no question is waiting for an answer\n");
    return;
  }
  // Only a question that has been on the screen is answered: a prompt still in the
  // buffer, or dropped, has not been seen. (The short wait covers a writer that has
  // written the prompt and not yet said so.)
  if (!q->prompt_end || !text_->wait_written(*q->prompt_end, Clock::now() + PROMPT_WRITTEN_WAIT)) {
    print("question #" + decimal(q->question.number) +
          " is not on the screen yet; answer it once it shows\n");
    prompted_ = 0;
    return;
  }
  if (refused_in_grace(*q)) return;
  if (word == "v" || word == "V") {
    open_pager(*q);
    return;
  }
  const std::optional<Decision> decision = parse_decision(line, *q->question.permission);
  if (!decision) {
    print(std::string("answer y (allow), n (deny)") +
          (q->question.permission->ask.empty() ? "" : ", a (ask)") +
          ", or v to see the whole event\n");
    return;
  }
  answered_ = q->question.number;
  answers.push_back({q->question.number, *decision});
}

// Right after the question on the screen was taken away from the person, a key meant for
// it must not settle the one drawn in its place.
bool Console::refused_in_grace(const Open& q) {
  if (!grace_until_ || Clock::now() >= *grace_until_) return false;
  print("refused: question #" + decimal(taken_away_) + " was settled elsewhere and #" +
        decimal(q.question.number) +
        " took its place just now; read it, then answer (keys count again in a moment)\n");
  return true;
}

std::string Console::header(const Open& q) const {
  const auto left = std::chrono::ceil<std::chrono::seconds>(q.question.deadline - Clock::now());
  return "question #" + decimal(q.question.number) + " " +
         escape_hidden(q.question.agent.empty() ? "?" : q.question.agent, false) + " " +
         escape_hidden(q.question.event.empty() ? "?" : q.question.event, false) + "  (" +
         std::to_string(std::max<long long>(left.count(), 0)) + " s left" +
         (deny_on_timeout_ ? ", then deny" : "") + ")";
}

Console::Clock::time_point Console::next_turn() const {
  return paging_ ? std::min(next_count_, Clock::now() + PAGER_CHECK) : next_count_;
}

void Console::turn() {
  check_pager();
  refresh_prompt();
  count_down();
}

// Keeps the oldest open question, with those queued behind it, the last thing on screen.
void Console::refresh_prompt() {
  Open* q = current();
  if (q == nullptr) {
    prompted_ = 0;
    next_count_ = Clock::time_point::max();
    return;
  }
  if (paging_) return;
  if (q->question.number == prompted_ && !printed_since_prompt_) return;
  const std::size_t width = screen_width(text_fd_);
  const std::size_t rows = screen_rows(text_fd_);
  std::size_t queued_rows = 0;
  std::string queued;
  for (const Open& other : open_) {
    if (&other == q) continue;
    const std::string head = "  then #" + decimal(other.question.number) + " " +
                             escape_hidden(other.question.agent, false) + " " +
                             escape_hidden(other.question.event, false) + "  ";
    const std::size_t used = text_columns(head);
    const std::string line =
        head + question_summary(*other.question.view, width > used + 10 ? width - used : 10) + "\n";
    queued_rows += screen_rows_of(line, width);
    queued += line;
  }
  const std::size_t room =
      rows > QUESTION_MARGIN_LINES + queued_rows ? rows - QUESTION_MARGIN_LINES - queued_rows : 0;
  const std::string body =
      question_body(*q->question.view, width, std::max(room, MIN_QUESTION_LINES));
  std::string text = std::string(colors_.yellow()) + header(*q) + std::string(colors_.reset()) +
                     "\n" + body + queued;
  text += std::string(colors_.bold()) +
          (q->question.permission->ask.empty() ? "allow or deny? [y/n]"
                                               : "allow, deny or ask? [y/n/a]") +
          std::string(colors_.reset()) + "  (v: whole event)\n";
  // The countdown goes back up to the first line by the rows the prompt took.
  prompt_rows_ = screen_rows_of(text, width);
  printed_since_prompt_ = false;
  const bool first = !q->prompt_end;
  if (first) {
    // Typed before this question could be seen: not an answer to it.
    discard_typeahead();
  }
  const std::optional<std::uint64_t> end = text_->put(text);
  if (end && first) {
    q->prompt_end = end;
    if (taken_away_at_ && Clock::now() - *taken_away_at_ <= ANSWER_GRACE) {
      grace_until_ = Clock::now() + ANSWER_GRACE;
    }
  }
  prompted_ = end ? q->question.number : 0;
  next_count_ = terminal_ ? Clock::now() + std::chrono::seconds(1) : Clock::time_point::max();
}

// On a terminal the time left counts down in the question's first line, rewritten in
// place while nothing has been printed below the question and the whole question is on
// the screen.
void Console::count_down() {
  if (!terminal_ || Clock::now() < next_count_) return;
  next_count_ = Clock::now() + std::chrono::seconds(1);
  Open* q = current();
  if (q == nullptr || q->question.number != prompted_ || printed_since_prompt_ || paging_) {
    return;
  }
  const std::string line = header(*q);
  const std::size_t width = screen_width(text_fd_);
  if (prompt_rows_ >= screen_rows(text_fd_) || screen_rows_of(line, width) > 1) return;
  static_cast<void>(
      text_->put("\x1b"
                 "7\x1b[" +
                 std::to_string(prompt_rows_) + "A\r" + std::string(colors_.yellow()) + line +
                 std::string(colors_.reset()) +
                 "\x1b[K\x1b"
                 "8"));
}

// The whole event in $PAGER (less when it is unset). Meanwhile the pager has the
// terminal: nothing is written and nothing read; serving goes on.
void Console::open_pager(const Open& q) {
  std::string text;
  velmar_protocol::write_indented(
      q.question.event_json != nullptr ? *q.question.event_json : velmar_protocol::Value(), text);
  text += '\n';
  if (!pager_.open(text)) {
    print("cannot open the pager\n");
    return;
  }
  paging_ = true;
  text_->pause(true);
  if (records_ != nullptr) records_->pause(true);
}

void Console::check_pager() {
  if (!paging_ || pager_.running()) return;
  paging_ = false;
  text_->pause(false);
  if (records_ != nullptr) records_->pause(false);
  prompted_ = 0;  // the question again, below what came meanwhile
}

}  // namespace monitor
