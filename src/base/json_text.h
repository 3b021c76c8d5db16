// JSON text as the rest of the system expects it, byte for byte.
//
// Objects keep the order of their members (records in declaration order;
// callers that write maps insert members in ascending byte order). Strings
// escape <, >, & and U+2028/U+2029 as \u escapes, control characters as
// \b \f \n \r \t or \u00xx, and every byte that is not valid UTF-8 as
// \ufffd. Indented output uses two spaces per level and ": " after names.
// An infinite number (read from an out-of-range number) is written as null.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_fwd.h"
#include "base/status.h"
#include "base/time.h"

namespace quillora {

// Compact text, no trailing line feed.
std::string JsonCompact(const Json& value);
// Two-space indented text, no trailing line feed.
std::string JsonIndented(const Json& value);
// Appends `s` as a quoted, escaped JSON string.
void AppendJsonString(std::string* out, std::string_view s);

// Parses one JSON value (RFC 8259; a leading UTF-8 byte order mark is
// skipped). Inside strings, invalid UTF-8 and unpaired surrogate escapes are
// read as U+FFFD rather than refused. Integers that fit 64 bits keep their
// exact value; every other number is a double, and a magnitude beyond a
// double's range reads as an infinity of its sign (so such a number in a
// member nobody reads costs nothing, and ReadMember refuses it for an
// integer). Anything else that is not JSON is an error "invalid JSON: ..."
// that says what failed and at which line and column. Never throws but for
// want of memory; nesting depth is bounded only by the text's length.
Result<Json> ParseJson(std::string_view text);

// Reading records the way the phone app's and the file's writers expect:
// a member is found by its exact name, else by a name equal without regard
// to ASCII letter case. A missing or null member leaves *out unchanged; a
// member of another type (a fraction or exponent for an integer, a number
// out of range) is an error naming the member.
const Json* FindMember(const Json& obj, std::string_view name);
Status ReadMember(const Json& obj, std::string_view name, bool* out);
Status ReadMember(const Json& obj, std::string_view name, int64_t* out);
Status ReadMember(const Json& obj, std::string_view name, std::string* out);
Status ReadMember(const Json& obj, std::string_view name, Time* out);  // RFC 3339 text

}  // namespace quillora
