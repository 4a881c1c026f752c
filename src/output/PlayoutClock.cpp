#include "output/PlayoutClock.h"

#include <algorithm>
#include <cmath>

namespace tw::output {

namespace {

// The sound server's delay report wanders by tenths of a millisecond, and by milliseconds in a
// stream's first seconds, while the frames written are exact. So the estimate counts frames and
// follows the report through a loop this slow, which also learns how fast the device's clock runs
// against the steady clock: neighbouring starts stay exact, and the drift leaves no lag.
constexpr double followSeconds = 16.0;

// Some sound servers' reports are far worse: through the pulse plugin into a graph-based server
// the report ramps away by tens of milliseconds a second and snaps back, more the longer the
// graph's period, while the sound itself runs exactly on the frame count. How far the reports
// have scattered over the last few seconds says how far to trust them: reports that scatter
// more than this are followed that many times more slowly, up to the slowest loop.
constexpr double steadyNoiseNanos = 2e6;
constexpr double noiseSeconds = 4.0;
constexpr double slowestFollowSeconds = 600.0;
// Such a report also rests for seconds between its swings: how far it has scattered is
// remembered for about this long, so that a calm spell does not make the next swing look like
// a jump to follow.
constexpr double noiseMemorySeconds = 60.0;

// However the report swings, the estimate slides by no more than this a second (0.1 ms between
// two beats at 120 bpm), so neighbouring clicks stay exact while an offset is taken back.
constexpr double mostSlew = 200e-6;

// A report this far from the count, and far outside how much reports stray anyway, means frames
// were lost or inserted (an underrun, a stall): step to it, or the beat would stay that far off
// its grid for many seconds. The bound is wide because the sound server's report is poor for the
// first seconds of a stream: it lies up to 8 ms off the frames heard (seen in recordings whose
// sound ran on without a break) and creeps back by up to 4 ms a second; a bound inside that turns
// the creep into a step of the beat. A smaller loss only moves the grid, and the slow loop takes
// it back without a step.
constexpr double resyncNanos = 20e6;
constexpr double jumpSigmas = 4.0;

// A lost or inserted stretch stays, while a report that strays past the bound may swing back.
// So a jump is followed once the reports have agreed on it, to this much, for this long. A loss
// the device reports is followed at once (see framesLost).
constexpr double jumpAgreementNanos = 2e6;
constexpr double jumpConfirmSeconds = 0.05;

// How far a stream's reports stray is learnt over its first second, before any departure counts
// as a jump: until then every report is noise to be learnt and followed slowly.
constexpr double learnSeconds = 1.0;

// No real device's clock is this far off; a run of bad reports must not teach the loop so.
constexpr double mostRateError = 0.001;

}  // namespace

PlayoutClock::PlayoutClock(unsigned rate, std::size_t primeFrames)
    : rate_(rate),
      primeFrames_(primeFrames),
      nanosPerFrame_(1e9 / static_cast<double>(rate)),
      noise_(steadyNoiseNanos * steadyNoiseNanos),
      noiseRemembered_(noise_) {}

PlayoutClock::TimePoint PlayoutClock::nextFrameHeard(TimePoint now,
                                                     std::optional<long> delayFrames) {
    if (!started_) {
        started_ = true;
        origin_ = now;
        predicted_ = static_cast<double>(delayFrames.value_or(0)) * nanosPerFrame_;
    } else if (delayFrames && anchoring_) {
        // Reports from before the stream ran (nothing queued yet, or queued but not started)
        // lie by milliseconds on some servers; the first one after it runs does not.
        predicted_ = static_cast<double>(std::chrono::nanoseconds(now - origin_).count()) +
                     static_cast<double>(*delayFrames) * 1e9 / static_cast<double>(rate_);
        anchoring_ = framesWritten_ <= static_cast<double>(primeFrames_);
        framesSinceReport_ = 0;
    } else if (delayFrames && framesSinceReport_ > 0) {
        const double seconds = static_cast<double>(framesSinceReport_) / static_cast<double>(rate_);
        const double measured =
            static_cast<double>(std::chrono::nanoseconds(now - origin_).count()) +
            static_cast<double>(*delayFrames) * 1e9 / static_cast<double>(rate_);
        const double error = measured - predicted_;
        const bool learning = framesWritten_ < learnSeconds * rate_;
        const double bound = std::max(resyncNanos, jumpSigmas * std::sqrt(noiseRemembered_));
        if (learning && !lossReported_) {
            learnNoise(error, seconds);
            follow(error);
        } else if (std::abs(error) > bound && lossReported_) {
            // The device said it ran dry: the jump is real, no need to wait for agreement.
            predicted_ += error;
            jump_.reset();
        } else if (std::abs(error) > bound) {
            if (!jump_ || std::abs(error - jump_->error) > jumpAgreementNanos) {
                jump_ = Jump{error, 0};
            } else {
                jump_->frames += framesSinceReport_;
            }
            if (static_cast<double>(jump_->frames) >= jumpConfirmSeconds * rate_) {
                predicted_ += error;
                jump_.reset();
            }
        } else {
            jump_.reset();
            // What strays within the bound is the reports' noise; a jump is not.
            learnNoise(error, seconds);
            follow(error);
        }
        framesSinceReport_ = 0;
        // A loss inside the bound is left to the loop, like any other small offset.
        lossReported_ = false;
    }
    return origin_ + std::chrono::nanoseconds(std::llround(predicted_));
}

void PlayoutClock::learnNoise(double error, double seconds) {
    // The scatter about the reports' own recent mean, not their distance from the estimate: a
    // steady offset is a jump to follow, not noise.
    const double weight = std::min(1.0, seconds / noiseSeconds);
    const double off = error - noiseMean_;
    noiseMean_ += weight * off;
    noise_ = (1.0 - weight) * (noise_ + weight * off * off);
    noiseRemembered_ = std::max(noise_, noiseRemembered_ * std::exp(-seconds / noiseMemorySeconds));
}

void PlayoutClock::follow(double error) {
    const auto frames = static_cast<double>(framesSinceReport_);
    const double seconds = frames / static_cast<double>(rate_);
    const double followFor =
        std::clamp(followSeconds * std::sqrt(noiseRemembered_) / steadyNoiseNanos, followSeconds,
                   slowestFollowSeconds);
    // A critically damped second-order loop, its gains scaled to the time reported over.
    const double step = seconds / followFor;
    const double slew = mostSlew * seconds * 1e9;
    const double correction = 2.0 * step * error;
    predicted_ += std::clamp(correction, -slew, slew);
    if (std::abs(correction) > slew) {
        // Held back by the slew bound, the offset is not yet taken back: learning a rate
        // from it would wind the loop up and slide the beat on once the offset is gone.
        return;
    }
    const double nominal = 1e9 / static_cast<double>(rate_);
    nanosPerFrame_ = std::clamp(nanosPerFrame_ + step * step * error / frames,
                                nominal * (1.0 - mostRateError), nominal * (1.0 + mostRateError));
}

void PlayoutClock::framesLost() {
    lossReported_ = true;
}

void PlayoutClock::advance(std::size_t frames) {
    predicted_ += static_cast<double>(frames) * nanosPerFrame_;
    framesSinceReport_ += frames;
    framesWritten_ += static_cast<double>(frames);
}

}  // namespace tw::output
