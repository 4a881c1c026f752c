// Console: writes the client's texts to standard output and standard error; any thread.
#pragma once

#include <string_view>

namespace tw::link {

// Each text leaves in one write(2), at once, so lines never interleave or wait in a buffer,
// also when the output is a pipe or a file. On a terminal, control bytes from the network are
// shown in a visible form (see escapeForTerminal). Failures are ignored: the console is best
// effort.
void writeOut(std::string_view text);
void writeErr(std::string_view text);

// Takes the console's error stream apart from descriptor 2: a copy of it of its own, so that
// descriptor 2 may point elsewhere for a while (the sound device's probing quiets it) without
// silencing the client's own texts. Called once, before any other thread runs.
void setUpConsole();

}  // namespace tw::link
