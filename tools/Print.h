// Console output of the demo server: whole lines, one write(2) each; the server's thread.
#pragma once

#include <string>
#include <string_view>

namespace tw::demo {

// Writes the text and a line end to standard output in one write, so that lines from the
// server's console and from the client never interleave mid-line in a pipe or a log.
void printLine(std::string_view text);

// The same on standard error, for the reasons the server cannot start or go on.
void printError(std::string_view text);

// The platform's wording of an errno value.
std::string errnoText(int error);

}  // namespace tw::demo
