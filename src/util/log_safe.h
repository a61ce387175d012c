#pragma once
// Outside text (a chat sender's name, a server's error body, a tool's name)
// made safe to write into one log line.

#include <string>
#include <string_view>

namespace vt::util {

// `text` with everything a terminal or log viewer would act on written as an
// escape: line feed, carriage return, tab and NUL as "\n", "\r", "\t", "\0";
// the other C0 controls, DEL, the C1 controls, the bidirectional controls and
// the line and paragraph separators as "\u{hex}"; a byte that is not part of
// valid UTF-8 as "\x{hex}"; a backslash as "\\" so that no text can pass for
// an escape. The result is one line, and reads the same on every terminal.
std::string log_safe(std::string_view text);

}  // namespace vt::util
