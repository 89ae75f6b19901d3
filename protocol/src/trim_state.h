// The trim rule followed token by token: where the trimmed compact form empties long
// strings. The compact-text scan and write each keep one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace velmar_protocol::internal {

// matched_[i] is how many names of path i the chain of members leading to the current
// value matches (a path is only ever matched through objects, one
// name per level). A value at which a whole path ends opens a trim region that lasts until
// it ends.
class TrimState {
 public:
  explicit TrimState(std::span<const std::span<const std::string_view>> paths)
      : paths_(paths), matched_(paths.size(), 0) {}

  // An array or object opens at `depth` (1 for the top level). Returns whether it is an
  // object whose member names are to be passed to name(): one that may hold a member on a
  // path.
  bool open(std::size_t depth, bool object) {
    if (pending_root_ && trim_level_ == 0) trim_level_ = depth;
    pending_root_ = false;
    if (!object || paths_.empty()) return false;
    // The top-level object itself is where an empty path ends.
    const auto empty = [](std::span<const std::string_view> path) { return path.empty(); };
    if (depth == 1 && std::any_of(paths_.begin(), paths_.end(), empty)) trim_level_ = 1;
    if (trim_level_ != 0) return false;
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      if (matched_[i] == depth - 1 && paths_[i].size() >= depth) return true;
    }
    return false;
  }

  // The name of a member of an object at `depth` for which open() returned true, told
  // by `equals`.
  template <class Equals>
  void name(std::size_t depth, const Equals& equals) {
    bool ends = false;
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      if (matched_[i] == depth - 1 && paths_[i].size() >= depth && equals(paths_[i][depth - 1])) {
        matched_[i] = depth;
        ends = ends || paths_[i].size() == depth;
      }
    }
    pending_root_ = ends;
  }

  // The member of such an object has ended.
  void end_member(std::size_t depth) {
    for (std::size_t& m : matched_) {
      if (m >= depth) m = depth - 1;
    }
  }

  // A scalar value comes: returns whether its strings are trimmed.
  bool scalar() {
    const bool trimmed = pending_root_ || trim_level_ != 0;
    pending_root_ = false;
    return trimmed;
  }

  // The array or object at `depth` closes.
  void close(std::size_t depth) {
    if (trim_level_ == depth) trim_level_ = 0;
  }

 private:
  std::span<const std::span<const std::string_view>> paths_;
  std::vector<std::size_t> matched_;
  bool pending_root_ = false;   // the next value is where a trim path ends
  std::size_t trim_level_ = 0;  // the level of the container being trimmed, or 0
};

}  // namespace velmar_protocol::internal
