// Unified diff over lines: the common start and end set aside, the longest common
// subsequence of the rest.
#include "unified_diff.h"

#include <algorithm>
#include <vector>

namespace wire {
namespace {

// This also sets the merge distance: changes with up to six unchanged lines between them share a
// hunk, and seven or more split them.
constexpr std::size_t CONTEXT_LINES = 3;
// Past this many cells the middle is shown as removed, then added, whole.
constexpr std::size_t MAX_TABLE_CELLS = 4'000'000;

// Each view keeps its '\n', so a last line without one differs from the same line with one. Empty
// text gives no lines. The views borrow from `text` and must not outlive it.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, end + 1));
    text.remove_prefix(end + 1);
  }
  return lines;
}

struct Line {
  char mark;  // ' ', '-' or '+'
  std::string_view text;
};

}  // namespace

std::string unified_diff(std::string_view old_text, std::string_view new_text,
                         std::string_view old_name, std::string_view new_name) {
  // Past this point at least one line differs, so the two name lines are followed by at least one
  // hunk.
  if (old_text == new_text) return {};
  const std::vector<std::string_view> a = lines_of(old_text);
  const std::vector<std::string_view> b = lines_of(new_text);
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  std::size_t tail = 0;
  // Both bounds leave out the head, so no line is counted twice: from "x\n" to "x\nx\n" the head
  // takes the only old line and tail stays 0.
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
    ++tail;
  }
  const std::size_t n = a.size() - head - tail;
  const std::size_t m = b.size() - head - tail;
  // lcs[i][j]: the longest common subsequence of the middles from i and j on.
  const bool small = (n + 1) * (m + 1) <= MAX_TABLE_CELLS;
  // The extra row and column of zeros stand for a side that is used up, so i + 1 and j + 1 can be
  // read at the edge. Past the limit one cell is allocated and the fill loop does not run.
  std::vector<std::vector<unsigned>> lcs(small ? n + 1 : 1,
                                         std::vector<unsigned>(small ? m + 1 : 1, 0));
  for (std::size_t i = small ? n : 0; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      lcs[i][j] = a[head + i] == b[head + j] ? lcs[i + 1][j + 1] + 1
                                             : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  std::vector<Line> script;
  for (std::size_t i = 0; i < head; ++i) script.push_back({' ', a[i]});
  std::size_t i = 0;
  std::size_t j = 0;
  // On a tie the old line goes first, so a replaced line shows as '-' and then '+'.
  while (i < n || j < m) {
    if (!small) {
      script.push_back(i < n ? Line{'-', a[head + i++]} : Line{'+', b[head + j++]});
    } else if (i < n && j < m && a[head + i] == b[head + j]) {
      script.push_back({' ', a[head + i]});
      ++i;
      ++j;
    } else if (i < n && (j == m || lcs[i + 1][j] >= lcs[i][j + 1])) {
      script.push_back({'-', a[head + i++]});
    } else {
      script.push_back({'+', b[head + j++]});
    }
  }
  for (std::size_t k = a.size() - tail; k < a.size(); ++k) script.push_back({' ', a[k]});

  std::string out = "--- " + std::string(old_name) + "\n+++ " + std::string(new_name) + "\n";
  std::size_t k = 0;
  while (k < script.size()) {
    if (script[k].mark == ' ') {
      ++k;
      continue;
    }
    // One hunk: from CONTEXT_LINES before this change to CONTEXT_LINES after the last
    // change that is closer than twice that.
    const std::size_t start = k >= CONTEXT_LINES ? k - CONTEXT_LINES : 0;
    std::size_t end = k;
    std::size_t last_change = k;
    while (end < script.size()) {
      // last_change moves before the distance is tested, so a change seven entries on still joins
      // this hunk.
      if (script[end].mark != ' ') last_change = end;
      if (end - last_change > 2 * CONTEXT_LINES) break;
      ++end;
    }
    end = std::min(script.size(), last_change + CONTEXT_LINES + 1);
    std::size_t old_start = 1;
    std::size_t new_start = 1;
    for (std::size_t p = 0; p < start; ++p) {
      if (script[p].mark != '+') ++old_start;
      if (script[p].mark != '-') ++new_start;
    }
    std::size_t old_count = 0;
    std::size_t new_count = 0;
    for (std::size_t p = start; p < end; ++p) {
      if (script[p].mark != '+') ++old_count;
      if (script[p].mark != '-') ++new_count;
    }
    // A side without lines gives the number of the line before the hunk: an empty old text shows
    // as -0,0.
    out += "@@ -" + std::to_string(old_count == 0 ? old_start - 1 : old_start) + "," +
           std::to_string(old_count) + " +" +
           std::to_string(new_count == 0 ? new_start - 1 : new_start) + "," +
           std::to_string(new_count) + " @@\n";
    for (std::size_t p = start; p < end; ++p) {
      out += script[p].mark;
      out.append(script[p].text);
      if (!script[p].text.ends_with('\n')) out += "\n\\ No newline at end of file\n";
    }
    // The next change is at least eight entries after last_change, so its leading context starts
    // past `end` and hunks never overlap.
    k = end;
  }
  return out;
}

}  // namespace wire
