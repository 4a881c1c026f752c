// PcmFormat: how a stream of PCM bytes is laid out; a plain value, any thread.
#pragma once

#include <chrono>
#include <cstddef>

namespace tw {

// Signed 16-bit little-endian samples, the channels of each frame interleaved: the one encoding
// a sound's source hands the output. The rate and the channel count are the output's to say.
struct PcmFormat {
    static constexpr std::size_t bytesPerSample = 2;

    unsigned rate = 0;
    unsigned channels = 0;

    constexpr std::size_t bytesPerFrame() const { return channels * bytesPerSample; }
    friend constexpr bool operator==(const PcmFormat&, const PcmFormat&) = default;
};

// How long `frames` last at `rate` frames a second.
constexpr std::chrono::nanoseconds durationOf(std::size_t frames, unsigned rate) {
    return std::chrono::nanoseconds(static_cast<long long>(frames) * 1'000'000'000LL /
                                    static_cast<long long>(rate));
}

}  // namespace tw
