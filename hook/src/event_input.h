// Reading the agent's event from standard input.
#pragma once

#include <optional>
#include <string>

namespace relay {

// Reads fd to its end. Some agent hosts write the event and never close the pipe: once
// the bytes read so far hold one complete top-level object, array or string followed
// only by whitespace, the end is awaited at most 100 milliseconds more, then what was
// read is taken as the whole input. Nothing on a read error.
std::optional<std::string> read_event(int fd);

}  // namespace relay
