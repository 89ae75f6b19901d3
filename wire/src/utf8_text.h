// Text that must be UTF-8 (JSON, messages about it) made from bytes that may not be: a
// HOME or a path in another encoding.
#pragma once

#include <string>
#include <string_view>

#include "velmar_protocol/json.h"

namespace wire {

// bytes with each byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD;
// `replaced` is set when one was.
std::string replace_bad_utf8(std::string_view bytes, bool& replaced);

// bytes with each such byte written as \xNN, for a message.
std::string escape_bad_utf8(std::string_view bytes);

// object with the bytes that are not UTF-8, in any string inside it, replaced by U+FFFD;
// a member "not_utf8" is added, naming the members where that was done, when there are any.
velmar_protocol::Value utf8_members(velmar_protocol::Object object);

}  // namespace wire
