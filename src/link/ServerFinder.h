// findServer: waits for the server's discovery datagram and names its host; main thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/Result.h"
#include "protocol/Wire.h"

namespace tw::link {

// Where the server's announcement came from.
struct FoundServer {
    std::string sender;  // the dotted IPv4 address, a colon and the sender's UDP port
    std::string host;    // the address alone
};

struct DiscoveryFailure {
    enum class Kind {
        portUnavailable,  // another socket holds the port
        receiveFailed,    // `detail` is the platform's wording
        wrongHeader,      // `detail` is the datagram as received (at most 1024 bytes)
    };
    Kind kind;
    std::string detail;
};

// Waits, as long as it takes, for the first datagram on the discovery port and checks it is the
// server's header. The socket is closed again before this returns.
Result<FoundServer, DiscoveryFailure> findServer(std::uint16_t port = protocol::discoveryPort);

}  // namespace tw::link
