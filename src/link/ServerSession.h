// The server protocol: connecting, the welcome and hello, and the instruction loop; main thread.
#pragma once

#include <cstdint>
#include <string>

#include "click/TempoControl.h"
#include "core/Result.h"
#include "link/Connection.h"
#include "link/LineBuffer.h"

namespace tw::link {

inline constexpr std::uint16_t serverPort = 187;

// On failure the console already says why; the client then ends without an error status.
Result<Connection> connectToServer(const std::string& host);

// Reads the welcome and answers with the hello. A failure is fatal and carries its message.
Result<void> greetServer(Connection& conn, LineBuffer& lines);

// Runs the server's instructions until the stream fails or a code is not a number; the console
// then says which. Returns for the orderly shutdown.
void runInstructionLoop(ByteReader& conn, LineBuffer& lines, click::TempoControl& beat);

}  // namespace tw::link
