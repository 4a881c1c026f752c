// PlayoutEstimate: when the next frame written to the device will be heard, counted from the
// frames written at the device's own rate and moved only as it is told; the mixer thread.
#pragma once

#include <cstddef>

#include "core/Clock.h"

namespace tw::playout {

// The model alone: the frames written are exact, so the estimate counts them, at a rate it
// learns through a slow loop toward the device's reports, and steps only when told to. What a
// report means, and so whether to follow it, slowly or at once, is the classifier's to say (see
// ReportClassifier).
class PlayoutEstimate {
  public:
    using TimePoint = tw::TimePoint;

    explicit PlayoutEstimate(unsigned rate);

    // The next frame is heard `delayFrames` after `now`: the count starts there (the first
    // call) or starts anew there.
    void anchor(TimePoint now, long delayFrames);
    bool anchored() const { return anchored_; }

    // How far a report that `delayFrames` are queued ahead of the next frame at `now` lies from
    // the estimate, in ns (positive: the report says later).
    double errorOf(TimePoint now, long delayFrames) const;

    // Moves the estimate toward a report `error` ns off it over `frames` written since the
    // last, through a critically damped loop of `followSeconds`, and learns the device's rate
    // from what remains.
    void follow(double error, std::size_t frames, double followSeconds);

    // Moves the estimate by `nanos` at once: the sound itself moved.
    void stepBy(double nanos);

    // `frames` more have been written after the frame last asked about.
    void advance(std::size_t frames);

    TimePoint nextFrameHeard() const;

    // How long a frame lasts by the steady clock, as learnt.
    double nanosPerFrame() const { return nanosPerFrame_; }

  private:
    unsigned rate_;
    bool anchored_ = false;
    TimePoint origin_{};
    // Nanoseconds after origin_; a double keeps the fraction of a frame that whole nanoseconds
    // would lose on every period.
    double predicted_ = 0.0;
    // How long a frame lasts by the steady clock: the device's clock runs a little off nominal.
    double nanosPerFrame_;
};

}  // namespace tw::playout
