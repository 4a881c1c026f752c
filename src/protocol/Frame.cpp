/*
 * Builds frames of two lines, a code and its payload, each closed by lineEnd; typed text is made
 * one line first.
 */
#include "protocol/Frame.h"

#include <algorithm>

#include "protocol/Wire.h"

namespace tw::protocol {

// Both parts go in as given, so keeping lineEnd out of them is the caller's part.
std::string encodeFrame(std::string_view code, std::string_view payload) {
    std::string frame;
    frame.reserve(code.size() + payload.size() + 2 * lineEnd.size());
    frame.append(code).append(lineEnd).append(payload).append(lineEnd);
    return frame;
}

std::optional<std::string> messageFrame(std::string_view typed) {
    std::string text(typed);
    // Breaks are dropped, not replaced by spaces: "a\r\nb" becomes "ab", and text of breaks alone
    // gives no frame.
    std::erase(text, '\n');
    std::erase(text, '\r');
    if (text.empty()) {
        return std::nullopt;
    }
    return encodeFrame(std::to_string(printCode), text);
}

}  // namespace tw::protocol
