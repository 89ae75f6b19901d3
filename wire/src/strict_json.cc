// Strict reading of settings files.
#include "strict_json.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "velmar_protocol/json_bytes.h"

namespace wire {
namespace {

using velmar_protocol::fail;
using velmar_protocol::Value;

// A number as a sign, its significant digits without leading or trailing zeros, and the
// power of ten of the last one; zero has no digits and no sign.
struct Decimal {
  bool negative = false;
  std::string digits;
  std::int64_t exponent = 0;
  friend bool operator==(const Decimal&, const Decimal&) = default;
};

constexpr std::int64_t EXPONENT_CAP = 1'000'000'000;

Decimal decimal_of(std::string_view s) {
  Decimal d;
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    d.negative = true;
    ++i;
  }
  std::int64_t fraction_digits = 0;
  bool in_fraction = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '.') {
      in_fraction = true;
    } else if (c >= '0' && c <= '9') {
      if (!(d.digits.empty() && c == '0')) d.digits += c;
      if (in_fraction) ++fraction_digits;
    } else {
      break;
    }
  }
  std::int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      exponent = std::min<std::int64_t>(exponent * 10 + (s[i] - '0'), EXPONENT_CAP);
    }
    if (negative) exponent = -exponent;
  }
  std::size_t trailing = 0;
  while (trailing < d.digits.size() && d.digits[d.digits.size() - 1 - trailing] == '0') {
    ++trailing;
  }
  d.digits.resize(d.digits.size() - trailing);
  d.exponent = exponent - fraction_digits + static_cast<std::int64_t>(trailing);
  if (d.digits.empty()) return Decimal{};
  return d;
}

// Line and column (from 1) of a byte offset, as the reader counts them.
std::string where(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Why the number spelled by token would not be written back as it is written: the same
// value, and an integer again when it is written as one. Empty when it would.
std::string number_fault(std::string_view token) {
  auto number = velmar_protocol::parse(token);
  if (!number) return "out of range";
  const std::string written = velmar_protocol::to_compact(number.value());
  if (token.find_first_of(".eE") == std::string_view::npos) {
    // The reader holds integers of 64 bits as integers; others, -0 among them, as doubles,
    // which are written back with a fraction or an exponent.
    const auto kind = number.value().kind();
    if (kind != velmar_protocol::Value::Kind::kUint && kind != velmar_protocol::Value::Kind::kInt) {
      return "an integer past 64 bits, or -0, would come back as " + written;
    }
  }
  if (!same_number(token, written)) {
    return "more digits than a double keeps, or an exponent out of range";
  }
  return {};
}

struct Level {
  bool object = false;
  bool want_key = false;
  std::set<std::string, std::less<>> keys;
};

// Walks text that the reader accepted, for what it accepted but folds or rounds. The empty
// string when nothing is found.
std::string check_text(std::string_view text) {
  std::vector<Level> levels;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '{' || c == '[') {
      levels.push_back(Level{c == '{', c == '{', {}});
      ++i;
    } else if (c == '}' || c == ']') {
      if (!levels.empty()) levels.pop_back();
      ++i;
    } else if (c == ',') {
      if (!levels.empty() && levels.back().object) levels.back().want_key = true;
      ++i;
    } else if (c == ':') {
      if (!levels.empty()) levels.back().want_key = false;
      ++i;
    } else if (c == '"') {
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      const std::string_view literal = text.substr(i, end + 1 - i);
      if (!levels.empty() && levels.back().object && levels.back().want_key) {
        auto key = velmar_protocol::parse(literal);
        if (key && key.value().is_string()) {
          std::string name = key.value().as_string();
          if (!levels.back().keys.insert(name).second) {
            std::string shown;
            velmar_protocol::write_string(name, shown);
            return "the member name " + shown + " is repeated in one object" + where(text, i) +
                   " (only its last value would be kept)";
          }
        }
      }
      i = end + 1;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i;
      while (end < text.size() &&
             (std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos)) {
        ++end;
      }
      const std::string_view token = text.substr(i, end - i);
      if (std::string fault = number_fault(token); !fault.empty()) {
        return "the number " + std::string(token.substr(0, 40)) + (token.size() > 40 ? "..." : "") +
               where(text, i) + " cannot be kept exactly (" + fault + ")";
      }
      i = end;
    } else {
      ++i;
    }
  }
  return {};
}

}  // namespace

bool same_number(std::string_view token, std::string_view written) {
  return decimal_of(token) == decimal_of(written);
}

velmar_protocol::Result<Value, std::string> strict_parse(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), velmar_protocol::json_bytes::is_space)) {
    return Value(velmar_protocol::Object{});
  }
  auto parsed = velmar_protocol::parse(text);
  if (!parsed) return fail("not strict JSON: " + parsed.error().message());
  if (!parsed.value().is_object()) return fail(std::string("the top level is not an object"));
  std::string fault = check_text(text);
  if (!fault.empty()) return fail(std::move(fault));
  return std::move(parsed.value());
}

}  // namespace wire
