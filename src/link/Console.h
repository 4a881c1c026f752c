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

// Takes the console's error stream apart from descriptor 2, on a copy of its own, and points
// descriptor 2 at /dev/null: some sound plugins write there themselves while they fail to open
// (PipeWire's when its server is away, JACK's library), and a lost device is tried again and
// again, so the user would read their words at every try. Without a descriptor to spare for the
// copy, descriptor 2 stays as it was. Called once, before any other thread runs.
void setUpConsole();

}  // namespace tw::link
