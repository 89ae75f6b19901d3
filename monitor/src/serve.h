// The monitor's loop: serves every connection at once, shows each request and answers it.
#pragma once

#include <chrono>
#include <cstddef>

#include "listener.h"
#include "options.h"
#include "output.h"

namespace monitor {

// How long a client has to send its request line, and the monitor to write each frame.
constexpr std::chrono::seconds CLIENT_TIME_LIMIT{2};

// After serving: how long what is still buffered may take to be written out.
constexpr std::chrono::milliseconds STOP_DRAIN_TIME{1000};

// Connections served at once; more wait in the listening socket's queue until one ends.
constexpr std::size_t MAX_CONNECTIONS = 128;

// Objects and arrays with more members than this are folded in the text form (not with
// --full).
constexpr std::size_t FOLD_MEMBERS = 40;

// Where things are shown. `text` is what people read: standard output, or with --json
// standard error; `records` holds the --json lines (standard output), else it is nullptr.
struct Screens {
  Output* text = nullptr;
  Output* records = nullptr;
  int text_fd = -1;  // where `text` goes: its terminal's size and whether it is one
};

// The bytes the signal handler writes to the stop pipe: Ctrl-C, every other stop signal,
// and a resized terminal (SIGWINCH), which only redraws the question.
constexpr char STOP_INTERRUPT = 'i';
constexpr char STOP_OTHER = 's';
constexpr char RESIZED = 'w';

// Serves connections until a stop byte arrives on `stop_fd` (the signal handler writes it);
// holds and open questions are cut short by it too. All connections are served at once by
// one thread, each with its own time limits (big requests are decoded on a worker of their
// own meanwhile), and what is shown about one request is written in one piece; nothing
// shown ever waits for its reader. At the stop it shows what fired. With options.ask the
// person's decisions are read as lines from `input_fd`.
void serve(const Listener& listener, const Options& options, const Screens& screens, int stop_fd,
           int input_fd);

}  // namespace monitor
