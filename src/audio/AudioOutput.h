// AudioOutput: mixes the players' PCM onto the sound device in real time; any thread may call it.
#pragma once

#include <chrono>
#include <memory>

#include "audio/PcmSource.h"
#include "audio/Player.h"
#include "core/Result.h"

namespace tw::audio {

struct OutputSettings {
    unsigned sampleRate = 44100;
    unsigned channels = 2;
    // 0 leaves the buffering to the output's own default.
    std::size_t bufferFrames = 0;
};

class AudioOutput {
  public:
    // Named in the set-up's fatal message when creation fails.
    static constexpr const char* createName = "AudioOutput::create";

    // Opens and sets up the sound device; fails when no candidate device can be used.
    static Result<std::unique_ptr<AudioOutput>> create(const OutputSettings& settings);

    virtual ~AudioOutput() = default;

    // Returns once the output has finished its attempt to bring up the sound device.
    virtual void waitReady() = 0;

    // A paused player over `source`, which must outlive it; its read-ahead fills in the background.
    virtual std::shared_ptr<Player> createPlayer(PcmSource& source) = 0;
};

}  // namespace tw::audio
