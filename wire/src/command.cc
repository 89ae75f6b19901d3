// Quoting and splitting the hook's command line.
#include "command.h"

#include <sys/stat.h>

#include <algorithm>

namespace wire {
namespace {

// Turns words into a shell command line and reads such a line back without running a shell. One
// scanner, split_words, serves both split_command and read_command_line, and notes the offset
// where each word starts, so that read_command_line can look at a word as it was before its quotes
// were removed. When the scanner refuses a line, read_command_line falls back to cutting it at
// blanks. HookProgram separately judges a program, by its text first and through stat last.
bool plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("/._-+@%:,=").find(c) != std::string_view::npos;
}

// Whether the text at the start of a word assigns a variable: NAME=, unquoted.
bool assigns(std::string_view word) {
  const std::size_t equals = word.find('=');
  if (equals == 0 || equals == std::string_view::npos) return false;
  if (word[0] >= '0' && word[0] <= '9') return false;
  // The caller may pass the whole rest of the line, so the '=' can belong to a later word: in "vh
  // X=1" the text before it is "vh X", and the blank rejects it.
  for (const char c : word.substr(0, equals)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  }
  return true;
}

// split_command, noting where each word starts in the line.
std::optional<std::vector<std::string>> split_words(std::string_view line,
                                                    std::vector<std::size_t>& starts);

}  // namespace

std::string shell_quote(std::string_view word) {
  bool needs = word.empty();
  for (const char c : word) needs = needs || !plain(c);
  if (!needs) return std::string(word);
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string hook_command(std::string_view hook_path, std::string_view agent,
                         std::string_view event) {
  return shell_quote(hook_path) + " " + shell_quote(agent) + " " + shell_quote(event);
}

std::optional<std::vector<std::string>> split_command(std::string_view line) {
  std::vector<std::size_t> starts;
  return split_words(line, starts);
}

namespace {

std::optional<std::vector<std::string>> split_words(std::string_view line,
                                                    std::vector<std::size_t>& starts) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // Runs before in_word is set below, so each word gets one offset, that of its opening quote or
    // backslash if it has one.
    if (!in_word && c != ' ' && c != '\t') starts.push_back(i);
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else if (c == '\'') {
      const std::size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(line.substr(i + 1, end - i - 1));
      i = end;
      // Set even when nothing was appended, so that '' counts as an empty word.
      in_word = true;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < line.size() && line[j] != '"'; ++j) {
        if (line[j] == '$' || line[j] == '`') return std::nullopt;
        // Inside double quotes a backslash escapes only these characters; before any other it
        // stays in the word. Skipping to the escaped one here also keeps it from the refusal
        // above.
        if (line[j] == '\\' && j + 1 < line.size() &&
            std::string_view("\"\\$`").find(line[j + 1]) != std::string_view::npos) {
          ++j;
        }
        word += line[j];
      }
      if (j >= line.size()) return std::nullopt;
      i = j;
      in_word = true;
    } else if (c == '\\') {
      if (i + 1 >= line.size()) return std::nullopt;
      word += line[++i];
      in_word = true;
    } else if (std::string_view("$`|;&<>()\n*?[]{}~#").find(c) != std::string_view::npos) {
      // Refused wherever it stands unquoted, even inside a word: a#b gives nothing.
      return std::nullopt;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace

CommandLine read_command_line(std::string_view line) {
  CommandLine read;
  std::vector<std::size_t> starts;
  read.words = split_words(line, starts);
  if (read.words) {
    std::vector<std::string>& words = *read.words;
    std::size_t first = 0;
    while (first < words.size() && assigns(line.substr(starts[first]))) ++first;
    if (first > 0) {
      // The offsets still match the words here, before the erase. "B=1 /a/vh x" has offsets 0, 4
      // and 10, so first is 1 and the prefix is "B=1 ". With assignments alone there is no offset
      // at first, and the whole line is the prefix.
      read.prefix = std::string(first < words.size() ? line.substr(0, starts[first]) : line);
      words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(first));
    }
    if (!words.empty()) read.program = words.front();
    return read;
  }
  std::size_t at = 0;
  while (true) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) break;
    // The last word has no blank after it; npos is then cut to the end of the line.
    const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
    const std::string_view word = line.substr(at, end - at);
    if (!assigns(word)) {
      read.prefix = std::string(line.substr(0, at));
      read.program = std::string(word);
      break;
    }
    at = end;
  }
  return read;
}

std::optional<std::string> assigned_in(std::string_view prefix, std::string_view name) {
  const std::string assignment = std::string(name) + "=";
  for (std::size_t at = prefix.find(assignment); at != std::string_view::npos;
       at = prefix.find(assignment, at + 1)) {
    // Skips a match inside a longer name: for A in "BA=1 A=2", the one at 1 is passed over and the
    // one at 5 gives 2.
    if (at == 0 || prefix[at - 1] == ' ' || prefix[at - 1] == '\t') {
      const std::size_t start = at + assignment.size();
      return std::string(prefix.substr(start, prefix.find_first_of(" \t", start) - start));
    }
  }
  return std::nullopt;
}

HookProgram::HookProgram(std::string_view hook_path) : path_(hook_path) {
  struct stat st;
  // If stat fails, have_id_ stays false and matching goes by name and path alone.
  if (!path_.empty() && ::stat(path_.c_str(), &st) == 0) {
    have_id_ = true;
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
}

bool HookProgram::matches(std::string_view program) const {
  const std::size_t slash = program.rfind('/');
  const std::string_view name = program.substr(slash == std::string_view::npos ? 0 : slash + 1);
  if (name == "velmar-hook" || name.starts_with("velmar-hook-")) return true;
  if (program.empty() || path_.empty()) return false;
  if (program == path_) return true;
  struct stat st;
  // Only an absolute path is looked up, as a relative one would depend on this process's working
  // directory. stat follows symbolic links, so a link compares as its target.
  return have_id_ && program.starts_with('/') && ::stat(std::string(program).c_str(), &st) == 0 &&
         st.st_dev == device_ && st.st_ino == inode_;
}

}  // namespace wire
