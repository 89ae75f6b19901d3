// The monitor's loop: serves every connection at once, shows each request and answers it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "listener.h"
#include "options.h"

namespace monitor {

// How long a client has to send its request line, and the monitor to write each frame.
constexpr std::chrono::seconds CLIENT_TIME_LIMIT{2};

// Connections served at once; more wait in the listening socket's queue until one ends.
constexpr std::size_t MAX_CONNECTIONS = 128;

// The frame that answers nothing: the hook then prints what it prints when no application
// is running (nothing, or Cursor's explicit allow), so every agent goes on as without one.
constexpr std::string_view NO_ANSWER_FRAME = "{\"hold\":false}\n";

// Writes all of `text` to `fd` at once (no buffering in between), so each request shows
// up as soon as it arrives even when the output is a pipe or a file.
void print_to(int fd, std::string_view text);
void print(std::string_view text);  // to standard output

// A duration as a decimal number of seconds, e.g. "1.5 s".
std::string seconds_text(std::chrono::milliseconds delay);

// The width used for shortening strings: the terminal's width when standard output is
// one, else COLUMNS when it holds a number, else 80.
std::size_t screen_width();

// The frames the options ask for, each ending in a line feed: the answer to a relayed
// event (NO_ANSWER_FRAME without --reply) and to a control request.
std::string relay_reply_frame(const Options& options);
std::string control_reply_frame(const Options& options);

// Serves connections until `stop_fd` becomes readable (the signal handler writes to it);
// holds and open questions are cut short by it too. All connections are served at once by
// one thread, each with its own time limits, and what is shown about one request is
// written in one piece. With options.ask the person's decisions are read as lines from
// `input_fd`.
void serve(const Listener& listener, const Options& options, int stop_fd, int input_fd);

}  // namespace monitor
