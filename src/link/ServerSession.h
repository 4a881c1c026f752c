// The server protocol: connecting, the welcome and hello, and the instruction loop; main thread.
#pragma once

#include <functional>
#include <string>

#include "core/Result.h"
#include "link/Connection.h"
#include "link/LineBuffer.h"
#include "protocol/Instruction.h"

namespace tw::link {

// Whoever runs the loop decides what an instruction does: the beat for a tempo, the console for
// a message.
using InstructionHandler = std::function<void(const protocol::Instruction&)>;

// On failure the console already says why; the client then ends without an error status.
Result<Connection> connectToServer(const std::string& host);

// Reads the welcome and answers with the hello. A failure is fatal and carries its message.
Result<void> greetServer(Connection& conn, LineBuffer& lines);

// Runs the server's instructions until the stream fails or a code is not a number; the console
// then says which. Returns for the orderly shutdown.
void runInstructionLoop(ByteReader& conn, LineBuffer& lines, const InstructionHandler& handle);

}  // namespace tw::link
