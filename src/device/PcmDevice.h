// PcmDevice: the sound device the mixing output writes periods to; called by the thread creating
// the output, then by its mixer thread only.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "core/Result.h"

namespace tw::device {

// The output always plays interleaved stereo.
inline constexpr std::size_t outputChannels = 2;

class PcmDevice {
  public:
    virtual ~PcmDevice() = default;

    // What a write came to: how many times the device ran dry, and started again, while it
    // took the frames. Each time, what was queued was lost and the stream began afresh.
    struct Written {
        unsigned underruns = 0;
    };

    // Blocks until the device has taken every frame (interleaved float samples); the device's
    // pace is what paces the mixer. Underruns are recovered inside, and reported; a failure
    // means the device is lost for good.
    virtual Result<Written> write(std::span<const float> samples) = 0;

    // Frames queued ahead of the next frame written, or nothing when the device cannot tell now.
    virtual std::optional<long> delayFrames() = 0;

    // Stops the stream, dropping what it holds, so that the sound server may let its sink
    // sleep; the next write after wake() starts it again. A failure means the device is lost.
    virtual Result<void> rest() = 0;
    virtual Result<void> wake() = 0;

    // What the device granted: the mixer writes one period at a time.
    virtual std::size_t periodFrames() const = 0;
    virtual std::size_t bufferFrames() const = 0;
    virtual unsigned rate() const = 0;
};

}  // namespace tw::device
