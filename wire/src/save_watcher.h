// Test support: makes a save of its own to a settings file the moment a file whose name
// starts with a given prefix appears in the folder, as an agent saving its settings while
// velmar-wire writes them would.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace wire {

// A settings file large enough that a copy of it takes a while to write; `saved`, three
// bytes long, stands at SAVED_AT.
inline std::string large_settings(const std::string& saved) {
  return R"({"saved": ")" + saved + R"(", "big": ")" + std::string(std::size_t{16} << 20, 'x') +
         "\"}\n";
}
inline constexpr long SAVED_AT = 11;

// The names in a folder, sorted.
inline std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

class SaveWatcher {
 public:
  // Watches `folder` (polling, so that it works on every system) for an entry named
  // prefix..., then runs save once.
  SaveWatcher(std::string folder, std::string prefix, std::function<void()> save)
      : folder_(std::move(folder)), prefix_(std::move(prefix)), save_(std::move(save)) {
    thread_ = std::thread([this] { watch(); });
  }
  ~SaveWatcher() { finish(); }
  SaveWatcher(const SaveWatcher&) = delete;
  SaveWatcher& operator=(const SaveWatcher&) = delete;

  // Stops watching; whether the save was made.
  bool finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return saved_;
  }

 private:
  void watch() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      if (appeared()) {
        save_();
        saved_ = true;
        return;
      }
      std::this_thread::yield();
    }
  }

  bool appeared() const {
    DIR* dir = ::opendir(folder_.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
      if (std::string_view(entry->d_name).starts_with(prefix_)) found = true;
    }
    ::closedir(dir);
    return found;
  }

  std::string folder_;
  std::string prefix_;
  std::function<void()> save_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> saved_{false};
  std::thread thread_;
};

}  // namespace wire
