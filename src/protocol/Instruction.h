// Instruction: one server frame as what it asks of the client; a plain value, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/Result.h"

namespace tw::protocol {

struct Instruction {
    enum class Kind {
        tempo,    // set the beat to `tempo` beats per minute
        stop,     // stop the beat
        print,    // show `text` on the console
        ignored,  // a code this client does not know, or a tempo payload that is no number
    };

    Kind kind = Kind::ignored;
    std::int64_t tempo = 0;
    std::string text;
};

// The code line of a frame: a decimal integer, or the parse failure that ends the stream.
Result<std::int64_t> parseCode(std::string_view line);

// What the frame of `code` with `payload` asks.
Instruction interpret(std::int64_t code, std::string payload);

}  // namespace tw::protocol
