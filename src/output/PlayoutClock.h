// PlayoutClock: when the next frame written to the device will be heard, held steady; mixer thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "core/Clock.h"

namespace tw::output {

class PlayoutClock {
  public:
    using TimePoint = tw::TimePoint;

    // `primeFrames`: how many frames the device takes before its stream runs (its buffer).
    PlayoutClock(unsigned rate, std::size_t primeFrames);

    // `delayFrames` are queued ahead of the next frame written at `now` (nothing: the device
    // could not tell). Returns when that next frame will be heard.
    TimePoint nextFrameHeard(TimePoint now, std::optional<long> delayFrames);

    // `frames` more have been written after the frame last asked about.
    void advance(std::size_t frames);

    // The device ran dry since the last report: the next report's jump past the resync bound is
    // followed at once instead of once later reports agree on it. (A fresh stream's report can
    // lie a few milliseconds off, so a loss smaller than the bound is left to the slow loop:
    // stepping to it would step the beat by the report's error.)
    void framesLost();

  private:
    // Takes a report `error` ns off the estimate, over `seconds` of frames, into noise_.
    void learnNoise(double error, double seconds);
    // Moves the estimate toward a report `error` ns off it, as far as the reports are trusted.
    void follow(double error);

    unsigned rate_;
    std::size_t primeFrames_;
    bool started_ = false;
    // Until the stream runs the device's report tells only what it was given: the estimate is
    // anchored anew on every report up to the first one after the device was primed.
    bool anchoring_ = true;
    TimePoint origin_{};
    // Nanoseconds after origin_; a double keeps the fraction of a frame that whole nanoseconds
    // would lose on every period.
    double predicted_ = 0.0;
    // How long a frame lasts by the steady clock: the device's clock runs a little off nominal.
    double nanosPerFrame_;
    std::size_t framesSinceReport_ = 0;
    double framesWritten_ = 0.0;
    bool lossReported_ = false;
    // How far the reports scatter: the variance (ns²) of their offsets from the estimate about
    // those offsets' mean, over the last few seconds; it starts at what a steady report
    // scatters.
    double noise_;
    double noiseMean_ = 0.0;
    // The most the reports have scattered lately, forgotten slowly: what trust is set by.
    double noiseRemembered_;
    // A report past the resync bound, waiting for later ones to agree before it is followed.
    struct Jump {
        double error;
        std::size_t frames;
    };
    std::optional<Jump> jump_;
};

}  // namespace tw::output
