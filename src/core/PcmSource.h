// PcmSource: a rewindable stream of PCM bytes in the format its maker was asked for; called by
// one thread at a time (the output's refill thread, or a rewind).
#pragma once

#include <cstddef>
#include <span>

#include "core/Result.h"

namespace tw {

class PcmSource {
  public:
    virtual ~PcmSource() = default;

    // Fills the start of `into` with the next bytes of the stream, whole frames only; 0 bytes
    // means the stream has ended.
    virtual Result<std::size_t> read(std::span<std::byte> into) = 0;

    // The next read starts again with the sound of the first frame.
    virtual Result<void> rewind() = 0;
};

}  // namespace tw
