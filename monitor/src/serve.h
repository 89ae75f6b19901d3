// The monitor's loop: accept one connection at a time, show its request, answer it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "listener.h"
#include "options.h"

namespace monitor {

// How long a client has to send its request line, and the monitor to write its answer.
constexpr std::chrono::seconds CLIENT_TIME_LIMIT{2};

// Writes all of `text` to standard output at once (no buffering in between), so each
// request shows up as soon as it arrives even when the output is a pipe or a file.
void print(std::string_view text);

// The width used for shortening strings: the terminal's width when standard output is
// one, else COLUMNS when it holds a number, else 80.
std::size_t screen_width();

// The reply frames the options ask for, each ending in a line feed.
std::string relay_reply_frame(const Options& options);
std::string control_reply_frame(const Options& options);

// Serves connections one after another until `stop_fd` becomes readable (the signal
// handler writes to it); a hold or a slow client is cut short by it too.
void serve(const Listener& listener, const Options& options, int stop_fd);

}  // namespace monitor
