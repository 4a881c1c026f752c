// PlayoutClock: when the next frame written to the device will be heard, held steady; mixer thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>

#include "core/Clock.h"

namespace tw::output {

// What it follows, and how fast:
// - the frames written, at once and exactly, at the device's own rate, which it learns;
// - the device's delay report, slowly (a 16 s loop, the estimate sliding by at most 0.2 ms a
//   second, slower still the more the reports scatter): reports wander by tenths of a
//   millisecond (PulseAudio), by milliseconds in a fresh stream's first seconds and for seconds
//   after a stall (creeping by up to 1.5 ms a second while the sound stays put), by tens of
//   milliseconds through the pulse plugin into PipeWire's pulse server. Following them faster
//   would move the beat with their errors;
// - at once, a move of the sound that the report shows as a step that holds:
//   - past the resync bound (20 ms, or four times the reports' remembered scatter) once the
//     reports have agreed on it for 0.3 s of frames (for 50 ms just after the device held the
//     mixer off: a stall's), or with the first report after the device
//     ran dry: frames were lost or inserted;
//   - of 1 ms up to that bound, later, once the reports have agreed on it to 0.5 ms for 0.3 s,
//     where it came just after the device held the mixer off (a write that blocked 12 ms longer
//     than its frames last, or ran dry) and took the report away from the estimate, and the
//     report had proved steady (no stray for 2 s, or for a minute once one came after the
//     stream's first second). A sound server held off for 50 ms moves the sound by up to 21 ms;
//     left to the slow loop, the beat would stay that far off its grid for a minute and a half;
//   - of 2.5 ms up to that bound, from a report so proved, once the reports have agreed on it
//     for 0.6 s, where it came while the device kept its pace: a stream moved to another sink
//     plays on at that sink's time, up to a graph period away.
//   A step under the bound moves the estimate by the report's step, not to the report: a report
//   that lay off the sound before it (a fresh stream's lies a millisecond or so early on
//   PulseAudio) lies so after it too. A report that has strayed, or a smaller step that came
//   while the device kept its pace or that went earlier (a stall only delays the sound), is the
//   report's own error: the sound did not move.
// A report's moment is the caller's to say: the device's own stamp where it has one (see
// Playout).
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

    // Once the estimate rests on a report from after the stream was primed, or, from a device
    // that never reports, once it has taken two primes: no longer a guess.
    bool settled() const {
        return !anchoring_ || framesWritten_ > 2.0 * static_cast<double>(primeFrames_);
    }

    // The device ran dry since the last report: the next report's jump past the resync bound is
    // followed at once instead of once later reports agree on it. (A fresh stream's report can
    // lie a few milliseconds off, so a smaller loss is followed as a stall is, once the reports
    // agree on it: stepping to the first would step the beat by that report's error.)
    void framesLost();

  private:
    // Takes a report `error` ns off the estimate, over `seconds` of frames, into noise_.
    void learnNoise(double error, double seconds);
    // Moves the estimate toward a report `error` ns off it, as far as the reports are trusted.
    void follow(double error);

    // What a report within the resync bound is: at the reports' level (noise to learn), or off
    // it, and then perhaps the last of a step that held, by which the sound moved `step` ns.
    struct Watched {
        bool offLevel = false;
        std::optional<double> step;
    };
    Watched watchSteps(TimePoint now, double error, double seconds);
    // Whether the device took far longer for the frames written since the last call than they
    // last, or ran dry: when a step of the report may be the sound's.
    void noteHeldOff(TimePoint now);
    // The report left its level and did not stay where it went: it is not trusted for a while.
    void stray();
    // Moves the estimate by `error` ns at once.
    void stepBy(double error);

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
    // The reports' offset from the estimate lately, which a step leaves.
    double level_ = 0.0;
    // A report off that level: when it left it, and since when the reports have agreed.
    struct Step {
        TimePoint left;
        TimePoint settled;
        double first;
        double sum;
        int count;
        // Whether it left the level toward later just after the device held the mixer off.
        bool heldOff;
        // The level it left.
        double from;
    };
    std::optional<Step> step_;
    // Frames since the report last strayed (or the stream began), and whether it ever did.
    std::size_t steadyFrames_ = 0;
    bool strayed_ = false;
    // When the device last took far longer for the frames written than they last, or ran dry.
    std::optional<TimePoint> heldOffAt_;
    TimePoint lastCall_{};
    std::size_t framesSinceCall_ = 0;
    // How much longer than their frames last the last calls came apart (ns), newest at
    // latenessNext_.
    std::array<double, 16> lateness_{};
    std::size_t latenessNext_ = 0;
};

}  // namespace tw::output
