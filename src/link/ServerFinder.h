// findServer: waits for the server's discovery datagram and names its host; main thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/Result.h"
#include "protocol/Wire.h"

namespace tw::link {

// Prints the search and where the server was found; the host is the sender's dotted IPv4
// address. Every failure is fatal to the client and carries its console message.
Result<std::string> findServer(std::uint16_t port = protocol::discoveryPort);

}  // namespace tw::link
