// Command: one line typed or piped at the demo server's console, parsed; a plain value, any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/Result.h"

namespace tw::demo {

struct Command {
    enum class Kind { blank, send, help, quit };

    Kind kind = Kind::blank;
    // For send: the instruction frame exactly as it goes on the wire.
    std::string frame;
    // For send: the line as the user gave it, to say what was sent or is waiting.
    std::string text;
};

// A blank line is a command that does nothing; an unknown or incomplete command is a failure
// whose text is a short hint worth showing the user.
Result<Command> parseCommand(std::string_view line);

// What the console understands, one line.
std::string_view commandSummary();

}  // namespace tw::demo
