// The wire words of the metronome protocol, shared by the client and the demo server; constants.
#pragma once

#include <cstdint>
#include <string_view>

namespace tw::protocol {

// The server announces itself by a UDP datagram to this port, holding the header and nothing
// else: no terminator, no line end.
inline constexpr std::uint16_t discoveryPort = 25565;
inline constexpr std::string_view discoveryHeader = "Marrowfent Listener v1.0";

// The server's TCP port, on the host the announcement came from.
inline constexpr std::uint16_t serverPort = 187;

// Every line on the connection ends so; lines carry raw bytes.
inline constexpr std::string_view lineEnd = "\r\n";

// The server speaks first, then the client answers once.
inline constexpr std::string_view welcomeLine = "Welcome to Marrowfent!";
inline constexpr std::string_view helloLine = "Tickwhistle\r\n";

// Instruction codes: the first line of each two-line frame, in decimal.
inline constexpr std::int64_t tempoCode = 5;
inline constexpr std::int64_t printCode = 6;

// The tempo payload that stops the beat.
inline constexpr std::string_view stopPayload = "off";

}  // namespace tw::protocol
