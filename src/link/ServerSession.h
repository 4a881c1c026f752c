// The server protocol: connecting, the welcome and hello, and the instruction loop; main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/Clock.h"
#include "core/Result.h"
#include "link/Connection.h"
#include "link/LineBuffer.h"
#include "protocol/Instruction.h"

namespace tw::link {

// Whoever runs the loop decides what an instruction does: the beat for a tempo, the console for
// a message. `arrived`: when its last bytes reached this host, where the link can tell.
using InstructionHandler =
    std::function<void(const protocol::Instruction&, std::optional<TimePoint> arrived)>;

// A blocking connect to the server's port on `host`; the failure is the platform's wording.
Result<Connection> connectToServer(const std::string& host);

// Why the greeting failed: the welcome could not be read (`detail` is the read's error), or
// another line came (`detail` is that line).
struct GreetingFailure {
    enum class Kind { welcomeLost, wrongWelcome };
    Kind kind;
    std::string detail;
};

// Reads the welcome and answers with the hello.
Result<void, GreetingFailure> greetServer(Connection& conn, LineBuffer& lines);

// Why the loop ended: a code line could not be read, it was no number, or its payload could not
// be read; `detail` is the error's text.
struct LoopEnd {
    enum class Kind { instructionLost, illegalInstruction, payloadLost };
    Kind kind;
    std::string detail;
};

// Hands the server's instructions to `handle` until the stream fails or a code is not a number,
// each with its payload's arrival, but for those that arrived with the lines read before.
LoopEnd runInstructionLoop(ByteReader& conn, LineBuffer& lines, const InstructionHandler& handle);

}  // namespace tw::link
