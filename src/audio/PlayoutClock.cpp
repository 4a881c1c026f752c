#include "audio/PlayoutClock.h"

#include <algorithm>
#include <cmath>

namespace tw::audio {

namespace {

// The sound server's delay report wanders by tenths of a millisecond, and by milliseconds in a
// stream's first seconds, while the frames written are exact. So the estimate counts frames and
// follows the report through a loop this slow, which also learns how fast the device's clock runs
// against the steady clock: neighbouring starts stay exact, and the drift leaves no lag.
constexpr double followSeconds = 16.0;

// A report this far from the count means frames were lost or inserted (an underrun, a stall):
// step to it, or the beat would stay that far off its grid for many seconds. The bound
// is wide because the sound server's report is poor for the first seconds of a stream: it lies
// up to 8 ms off the frames heard (seen in recordings whose sound ran on without a break) and
// creeps back by up to 4 ms a second; a bound inside that turns the creep into a step of the
// beat. A smaller loss only moves the grid, and the slow loop takes it back without a step.
constexpr double resyncNanos = 20e6;

// A lost or inserted stretch stays, while a report that strays past the bound may swing back.
// So a jump is followed once the reports have agreed on it, to this much, for this long.
constexpr double jumpAgreementNanos = 2e6;
constexpr double jumpConfirmSeconds = 0.05;

// No real device's clock is this far off; a run of bad reports must not teach the loop so.
constexpr double mostRateError = 0.01;

}  // namespace

PlayoutClock::PlayoutClock(unsigned rate)
    : rate_(rate), nanosPerFrame_(1e9 / static_cast<double>(rate)) {}

PlayoutClock::TimePoint PlayoutClock::nextFrameHeard(TimePoint now,
                                                     std::optional<long> delayFrames) {
    if (!started_) {
        started_ = true;
        origin_ = now;
        predicted_ = static_cast<double>(delayFrames.value_or(0)) * nanosPerFrame_;
    } else if (delayFrames && framesSinceReport_ > 0) {
        const double measured =
            static_cast<double>(std::chrono::nanoseconds(now - origin_).count()) +
            static_cast<double>(*delayFrames) * 1e9 / static_cast<double>(rate_);
        const double error = measured - predicted_;
        if (std::abs(error) > resyncNanos && lossReported_) {
            // The device said it ran dry: the jump is real, no need to wait for agreement.
            predicted_ = measured;
            jump_.reset();
        } else if (std::abs(error) > resyncNanos) {
            if (!jump_ || std::abs(error - jump_->error) > jumpAgreementNanos) {
                jump_ = Jump{error, 0};
            } else {
                jump_->frames += framesSinceReport_;
            }
            if (static_cast<double>(jump_->frames) >= jumpConfirmSeconds * rate_) {
                predicted_ = measured;
                jump_.reset();
            }
        } else {
            jump_.reset();
            // A critically damped second-order loop, its gains scaled to the time reported over.
            const auto frames = static_cast<double>(framesSinceReport_);
            const double step = frames / (static_cast<double>(rate_) * followSeconds);
            predicted_ += 2.0 * step * error;
            const double nominal = 1e9 / static_cast<double>(rate_);
            nanosPerFrame_ =
                std::clamp(nanosPerFrame_ + step * step * error / frames,
                           nominal * (1.0 - mostRateError), nominal * (1.0 + mostRateError));
        }
        framesSinceReport_ = 0;
        // A loss inside the bound is left to the loop, like any other small offset.
        lossReported_ = false;
    }
    return origin_ + std::chrono::nanoseconds(std::llround(predicted_));
}

void PlayoutClock::framesLost() {
    lossReported_ = true;
}

void PlayoutClock::advance(std::size_t frames) {
    predicted_ += static_cast<double>(frames) * nanosPerFrame_;
    framesSinceReport_ += frames;
}

}  // namespace tw::audio
