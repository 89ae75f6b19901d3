// Fuzz target: the tree-free compact path against parse() and the value writer.
//
// For any input: the scan accepts exactly what parse() accepts. For an accepted text
// without repeated member names: the scan's sizes are those of the tree's compact and
// trimmed forms, the write gives those bytes both into a separate buffer and in place
// (over the text, from lag + COMPACT_SLACK bytes before it), and the watched members are
// those of the tree's top-level object.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "require.h"
#include "testing/trim_reference.h"
#include "velmar_protocol/compact_text.h"
#include "velmar_protocol/json.h"
#include "velmar_protocol/json_bytes.h"

namespace {

using velmar_protocol::CompactOptions;
using velmar_protocol::CompactScan;
using velmar_protocol::Value;

// Short names, so that inputs reach them often, beside the relay's own.
constexpr std::string_view WATCHED[] = {"a", "hook_event_name", "b"};
constexpr std::string_view PATH_A[] = {"a"};
constexpr std::string_view PATH_BC[] = {"b", "c"};
constexpr std::string_view PATH_TOOL[] = {"tool_input"};
constexpr std::span<const std::string_view> PATHS[] = {PATH_A, PATH_BC, PATH_TOOL};
constexpr std::size_t LIMIT = 3;

// Writes in place: the text copied after lag + COMPACT_SLACK bytes of room, in an
// allocation of exactly that size, so that ASan sees any access past the text.
std::string in_place(std::string_view text, const CompactScan& scan, const CompactOptions& options,
                     bool trimmed, std::size_t size) {
  const std::size_t front = scan.lag + velmar_protocol::COMPACT_SLACK;
  char* buffer = static_cast<char*>(std::malloc(front + text.size()));
  std::memset(buffer, 0, front);
  if (!text.empty()) std::memcpy(buffer + front, text.data(), text.size());
  const std::string_view moved(buffer + front, text.size());
  char* end = velmar_protocol::write_compact_text(moved, scan, options, trimmed, buffer);
  require(static_cast<std::size_t>(end - buffer) == size, "in-place size");
  std::string result(buffer, size);
  std::free(buffer);
  return result;
}

std::string out_of_place(std::string_view text, const CompactScan& scan,
                         const CompactOptions& options, bool trimmed, std::size_t size) {
  // Exactly the room allowed, in its own allocation, so that ASan sees any overrun.
  char* out = static_cast<char*>(std::malloc(size + velmar_protocol::COMPACT_SLACK));
  char* end = velmar_protocol::write_compact_text(text, scan, options, trimmed, out);
  require(static_cast<std::size_t>(end - out) == size, "written size");
  std::string result(out, size);
  std::free(out);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // libFuzzer's data is an allocation of exactly `size` bytes: reads past it are caught.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CompactOptions options;
  options.watched = WATCHED;
  options.trim_paths = PATHS;
  options.string_limit = LIMIT;

  const CompactScan scan = velmar_protocol::scan_compact(text, options);
  const auto value = velmar_protocol::parse(text);
  require(scan.valid == bool(value), "validity as parse()");
  if (!value || scan.repeated_names) return 0;

  const std::string compact = velmar_protocol::to_compact(value.value());
  const std::string trimmed = testing_support::tree_trimmed(value.value(), options);
  require(scan.compact_bytes == compact.size(), "compact size");
  require(scan.trimmed_bytes == trimmed.size(), "trimmed size");
  require(scan.is_object == value.value().is_object(), "is_object");
  require(out_of_place(text, scan, options, false, compact.size()) == compact, "compact bytes");
  require(out_of_place(text, scan, options, true, trimmed.size()) == trimmed, "trimmed bytes");
  require(in_place(text, scan, options, false, compact.size()) == compact, "in place");
  require(in_place(text, scan, options, true, trimmed.size()) == trimmed, "trimmed in place");
  // The shorter ways of writing hold only where the scan says the form differs no more.
  if (scan.changes == velmar_protocol::CompactChanges::none) {
    std::string_view bare = text;  // without the space around it
    while (velmar_protocol::json_bytes::is_space(bare.front())) bare.remove_prefix(1);
    while (velmar_protocol::json_bytes::is_space(bare.back())) bare.remove_suffix(1);
    require(compact == bare, "unchanged");
  }
  CompactScan walked = scan;
  walked.changes = velmar_protocol::CompactChanges::tokens;
  require(in_place(text, walked, options, false, compact.size()) == compact, "token by token");

  require(scan.watched.size() == std::size(WATCHED), "watched entries");
  for (std::size_t i = 0; i < std::size(WATCHED); ++i) {
    const Value* member = value.value().find(WATCHED[i]);
    require(scan.watched[i].present == (member != nullptr), "watched presence");
    const bool is_string = member != nullptr && member->is_string();
    require(scan.watched[i].string_value.has_value() == is_string, "watched string");
    if (is_string) require(*scan.watched[i].string_value == member->as_string(), "watched value");
  }
  return 0;
}
