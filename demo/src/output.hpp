// Whole-line output to a file descriptor, unbuffered: the demo's lines share a terminal with the
// operator's log and must neither wait in a buffer nor be cut into by another writer.
#pragma once

#include <string_view>

namespace demo {

// Writes the text and a line feed with as few write calls as the descriptor allows; returns
// false when the descriptor refuses it.
bool write_line(int fd, std::string_view text);

}  // namespace demo
