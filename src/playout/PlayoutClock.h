// PlayoutClock: when the next frame written to the device will be heard, held steady: the
// estimate, moved as the classifier reads each of the device's reports; the mixer thread.
#pragma once

#include <cstddef>
#include <optional>

#include "core/Clock.h"
#include "playout/PlayoutEstimate.h"
#include "playout/ReportClassifier.h"

namespace tw::playout {

// It follows the frames written at once and exactly, at the device's own rate, which it learns;
// the device's delay report as the classifier says (its header says what it takes at once,
// slowly and never, and why). A report's moment is the caller's to say: the device's own stamp
// where it has one (see Playout).
class PlayoutClock {
  public:
    using TimePoint = tw::TimePoint;

    // `primeFrames`: how many frames the device takes before its stream runs (its buffer).
    PlayoutClock(unsigned rate, std::size_t primeFrames);

    // `delayFrames` are queued ahead of the next frame written at `now` (nothing: the device
    // could not tell); `running`: the device says its stream plays. Returns when that next
    // frame will be heard.
    TimePoint nextFrameHeard(TimePoint now, std::optional<long> delayFrames, bool running);

    // `frames` more have been written after the frame last asked about.
    void advance(std::size_t frames);

    // Once the estimate rests on a report from the running stream, or, from a device that never
    // says it runs, once it has taken two primes: no longer a guess.
    bool settled() const {
        return !anchoring_ || framesWritten_ > 2.0 * static_cast<double>(primeFrames_);
    }

    // The device ran dry since the last report: the next report's jump past the resync bound is
    // followed at once instead of once later reports agree on it. (A fresh stream's report can
    // lie a few milliseconds off, so a smaller loss is followed as a stall is, once the reports
    // agree on it: stepping to the first would step the beat by that report's error.)
    void framesLost() { classifier_.framesLost(); }

  private:
    std::size_t primeFrames_;
    PlayoutEstimate estimate_;
    ReportClassifier classifier_;
    // Until the stream runs the device's report tells only what it was given: the estimate is
    // anchored anew on every report up to the first one from the running stream written past
    // its prime.
    bool anchoring_ = true;
    std::size_t framesSinceReport_ = 0;
    double framesWritten_ = 0.0;
};

}  // namespace tw::playout
