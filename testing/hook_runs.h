// Test support: running the built hook as an agent does, against a scripted application.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/fake_peer.h"
#include "testing/run_binary.h"

namespace testing_support {

// Variables the hook reads; every run starts with all of them unset.
inline constexpr const char* HOST_VARIABLES[] = {
    "TERM_PROGRAM",    "__CFBundleIdentifier", "CLAUDE_CODE_HOST_SESSION_ID",
    "CODEX_THREAD_ID", "CURSOR_PROJECT_DIR",   "CLAUDE_CONFIG_DIR",
    "CODEX_HOME",      "CURSOR_VERSION",       "GROK_SESSION_ID",
};

inline RunOptions run_options(const std::string& socket, std::vector<std::string> args,
                              std::string input) {
  RunOptions options;
  options.args = std::move(args);
  options.stdin_bytes = std::move(input);
  for (const char* name : HOST_VARIABLES) options.env.emplace_back(name, std::nullopt);
  options.env.emplace_back("VELMAR_SOCKET", socket);
  options.timeout = std::chrono::seconds(15);
  return options;
}

inline void set_env(RunOptions& options, const std::string& name,
                    std::optional<std::string> value) {
  for (auto& [n, v] : options.env) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  options.env.emplace_back(name, std::move(value));
}

// What every hook run must look like: status 0, no signal, nothing on standard error,
// and standard output empty or exactly one line.
inline void expect_clean(const RunResult& r) {
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  if (!r.out.empty()) {
    EXPECT_EQ(r.out.back(), '\n') << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  }
}

// The line the fake application received, shared with its thread.
class Received {
 public:
  void set(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    line_ = std::move(line);
  }
  std::string get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return line_;
  }

 private:
  mutable std::mutex mutex_;
  std::string line_;
};

struct Step {
  std::chrono::milliseconds pause;
  std::string bytes;
};

// Reads the request line, writes the steps, then keeps the connection until the hook
// closes it (or 5 s pass).
inline FakePeer::Script answer(Received& received, std::vector<Step> steps) {
  return [&received, steps = std::move(steps)](int fd) {
    received.set(read_line(fd));
    for (const Step& s : steps) {
      std::this_thread::sleep_for(s.pause);
      if (!write_all(fd, s.bytes)) return;
    }
    read_to_end(fd, std::chrono::seconds(5));
  };
}

}  // namespace testing_support
