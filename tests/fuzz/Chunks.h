// takeChunks: turns a fuzz input into a byte stream cut into reads; a pure function, any thread.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tw::fuzz {

// The stream's bytes come from the front of the input and each chunk's size from its back, so
// the text of a seed reads as it is. One size byte either gives 1 to 240 bytes or, from 0xF0 on,
// lands within 16 bytes of `largest` (0xFF: exactly): a reader's buffer filled exactly or nearly
// is the edge that matters most. Chunks are never empty, as no read returns nothing.
inline std::vector<std::string> takeChunks(FuzzedDataProvider& input, std::size_t largest) {
    std::vector<std::string> chunks;
    while (input.remaining_bytes() > 0) {
        const auto sizeByte = input.ConsumeIntegral<std::uint8_t>();
        std::size_t size =
            sizeByte >= 0xF0 ? largest - std::size_t{0xFFU - sizeByte} : std::size_t{sizeByte} + 1;
        if (size > largest) {
            size = largest;
        }
        std::string chunk = input.ConsumeBytesAsString(size);
        if (chunk.empty()) {
            break;
        }
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

}  // namespace tw::fuzz
