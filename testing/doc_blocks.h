// Test support: the fenced code blocks of a Markdown file.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

struct Block {
  std::string info;        // the words after the opening fence, e.g. "json relay-request"
  std::size_t first_line;  // line number (from 1) of the block's first content line
  std::vector<std::string> lines;
};

inline std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every block fenced by lines starting with ``` (the fence itself may be indented).
inline std::vector<Block> fenced_blocks(std::string_view text) {
  std::vector<Block> blocks;
  Block* open = nullptr;
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    std::string_view trimmed = line;
    trimmed.remove_prefix(std::min(trimmed.find_first_not_of(' '), trimmed.size()));
    if (trimmed.starts_with("```")) {
      if (open == nullptr) {
        blocks.push_back({std::string(trimmed.substr(3)), number + 1, {}});
        open = &blocks.back();
      } else {
        open = nullptr;
      }
    } else if (open != nullptr) {
      open->lines.emplace_back(line);
    }
  }
  return blocks;
}

}  // namespace testing_support
