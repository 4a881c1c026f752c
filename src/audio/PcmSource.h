// PcmSource: a rewindable stream of PCM bytes; called by one thread at a time (the output's refill
// thread, or a rewind).
#pragma once

#include <cstddef>
#include <span>

#include "core/Result.h"

namespace tw::audio {

// Signed 16-bit little-endian, two interleaved channels, at the output's rate: 4 bytes a frame.
inline constexpr std::size_t bytesPerFrame = 4;

class PcmSource {
  public:
    virtual ~PcmSource() = default;

    // Fills the start of `into` with the next bytes of the stream; 0 bytes means the stream has
    // ended.
    virtual Result<std::size_t> read(std::span<std::byte> into) = 0;

    // The next read starts again with the sound of the first frame.
    virtual Result<void> rewind() = 0;
};

}  // namespace tw::audio
