// JSON text to its compact form without building a value: a scan that checks the text and
// measures the result, then a write that can run in place, over the text being read.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmar_protocol {

// What a scan looks for besides the grammar.
struct CompactOptions {
  // Names of members of the top-level object whose presence (and string value) the scan
  // reports, in this order.
  std::span<const std::string_view> watched;
  // Paths of member names from the top-level object (each through objects only, as a
  // pointer would go), e.g. {"toolCall", "args"}. The trimmed form empties every string
  // longer than string_limit bytes (decoded) found at or anywhere below the value at the
  // end of one of these paths.
  std::span<const std::span<const std::string_view>> trim_paths;
  std::size_t string_limit = 4096;
};

// A watched member of the top-level object.
struct WatchedMember {
  bool present = false;
  // Named more than once; the value below is then the last one's.
  bool repeated = false;
  // Its value, decoded, when that is a string.
  std::optional<std::string> string_value;
};

// How the compact form differs from the text.
enum class CompactChanges {
  // Not at all: the text is already compact.
  none,
  // Only at escapes that the compact form writes another way (\/, \u...): there is no
  // space between tokens and every number is written as it stands.
  escapes,
  // Anywhere: space is dropped or numbers are written anew.
  tokens,
};

struct CompactScan {
  // One JSON text, accepted exactly when parse() accepts it.
  bool valid = false;
  // Some object names a member twice. The compact form then depends on the folding of
  // those members (first position, last value): build it from parse() instead.
  bool repeated_names = false;
  bool is_object = false;
  // Length of the compact form (what write_compact() writes for parse()'s value), and of
  // the same with the trimming applied.
  std::size_t compact_bytes = 0;
  std::size_t trimmed_bytes = 0;
  // How far the compact form, written in step with the reading, ever gets ahead of the
  // text read so far, in bytes (0 when it never does).
  std::size_t lag = 0;
  // Where the untrimmed compact form differs from the text; the write takes a shorter way
  // when it is only at escapes, or nowhere.
  CompactChanges changes = CompactChanges::tokens;
  // One entry per name of CompactOptions::watched, in its order.
  std::vector<WatchedMember> watched;
};

// Checks `text` and measures its compact form. The fields after `valid` mean something
// only when it is true; after `repeated_names`, only when that is false.
CompactScan scan_compact(std::string_view text, const CompactOptions& options);

// Room beyond the written form that write_compact_text() may scribble on.
constexpr std::size_t COMPACT_SLACK = 16;

// Writes the compact form of `text`, trimmed or not, at `out` and returns its end. `scan`
// must be that of `text` with `options`, valid and without repeated names (the watched
// names do not matter).
// `out` must have room for the form plus COMPACT_SLACK bytes. It may lie in the same
// buffer as `text`, at least scan.lag + COMPACT_SLACK bytes before text.data(): the text
// is then overwritten as it is read, never ahead of the reading.
char* write_compact_text(std::string_view text, const CompactScan& scan,
                         const CompactOptions& options, bool trimmed, char* out);

}  // namespace velmar_protocol
