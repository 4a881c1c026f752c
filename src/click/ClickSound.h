// ClickSound: the click file, its decoder, the audio output and the click player; main thread
// sets it up and closes it, the click thread plays it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "click/BeatOutput.h"
#include "core/Result.h"
#include "decode/Mp3Decoder.h"
#include "output/AudioOutput.h"
#include "output/Player.h"

namespace tw::click {

inline constexpr const char* clickFilePath = "./kick.mp3";

// Why the click could not be set up; `detail` is the decoder's or the output's own text.
struct ClickFailure {
    enum class Kind { fileUnreadable, decoderRefused, outputUnavailable };
    Kind kind;
    std::string detail;
};

class ClickSound final : public BeatOutput {
  public:
    // Opens the output the click plays on with `settings`; the driver chooses the device and
    // the clock.
    using OutputOpener = std::function<Result<std::unique_ptr<output::AudioOutput>>(
        const output::OutputSettings& settings)>;

    // Reads the file whole, decodes it into the PCM the output plays and brings up the sound
    // device.
    static Result<ClickSound, ClickFailure> load(const std::string& path,
                                                 const output::OutputSettings& settings,
                                                 const OutputOpener& openOutput);

    // Synchronized inside: safe against the click thread playing it.
    output::Player& player() { return *player_; }

    // Stops the click for good; the error is a failed read of the click that ended it early.
    Result<void> close() { return player_->close(); }

    std::chrono::nanoseconds lead() const override { return output_->lead(); }
    void beatsComing(bool coming) override { output_->expectPlays(coming); }

  private:
    ClickSound() = default;

    // The decoder reads these bytes in place, and the player reads the decoder: the members are
    // declared in the order they are built so that they go in reverse.
    std::vector<std::byte> fileBytes_;
    std::unique_ptr<decode::Mp3Decoder> decoder_;
    std::unique_ptr<output::AudioOutput> output_;
    std::shared_ptr<output::Player> player_;
};

}  // namespace tw::click
