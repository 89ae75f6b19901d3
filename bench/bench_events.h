// Generated agent events for the benchmarks: the same bytes on every run.
#pragma once

#include <string>
#include <string_view>

namespace velmar_bench {

// About 8 MiB (a little under the frame limit) of JSON, almost all of it one
// "tool_input" string with quotes, backslashes, tabs, line feeds and non-ASCII text.
std::string string_heavy_event();

// About 6 MiB of JSON: 100,000 small objects of integers, doubles, booleans and short
// strings.
std::string wide_event();

// About 1 KiB: an ordinary tool-use event.
std::string typical_event();

// The event named "string", "wide" or "typical"; empty for any other name.
std::string event_named(std::string_view name);

}  // namespace velmar_bench
