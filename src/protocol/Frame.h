// The frames of the protocol as bytes on the wire, both ways; pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tw::protocol {

// A frame: the code line and the payload line, each with its line end.
std::string encodeFrame(std::string_view code, std::string_view payload);

// The message frame (code 6) for one line the user typed, or nothing when no text is left once
// every LF and then every CR has been removed.
std::optional<std::string> messageFrame(std::string_view typed);

}  // namespace tw::protocol
