#include "playout/PlayoutEstimate.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace tw::playout {

namespace {

// However the report swings, the estimate slides by no more than this a second (0.1 ms between
// two beats at 120 bpm), so neighbouring clicks stay exact while an offset is taken back.
constexpr double mostSlew = 200e-6;

// No real device's clock is this far off; a run of bad reports must not teach the loop so.
constexpr double mostRateError = 0.001;

}  // namespace

PlayoutEstimate::PlayoutEstimate(unsigned rate)
    : rate_(rate), nanosPerFrame_(1e9 / static_cast<double>(rate)) {}

void PlayoutEstimate::anchor(TimePoint now, long delayFrames) {
    if (!anchored_) {
        anchored_ = true;
        origin_ = now;
        predicted_ = static_cast<double>(delayFrames) * nanosPerFrame_;
        return;
    }
    predicted_ = static_cast<double>(std::chrono::nanoseconds(now - origin_).count()) +
                 static_cast<double>(delayFrames) * 1e9 / static_cast<double>(rate_);
}

double PlayoutEstimate::errorOf(TimePoint now, long delayFrames) const {
    const double measured = static_cast<double>(std::chrono::nanoseconds(now - origin_).count()) +
                            static_cast<double>(delayFrames) * 1e9 / static_cast<double>(rate_);
    return measured - predicted_;
}

void PlayoutEstimate::follow(double error, std::size_t frames, double followSeconds) {
    const auto counted = static_cast<double>(frames);
    const double seconds = counted / static_cast<double>(rate_);
    // A critically damped second-order loop, its gains scaled to the time reported over.
    const double step = seconds / followSeconds;
    const double slew = mostSlew * seconds * 1e9;
    const double correction = 2.0 * step * error;
    predicted_ += std::clamp(correction, -slew, slew);
    if (std::abs(correction) > slew) {
        // Held back by the slew bound, the offset is not yet taken back: learning a rate
        // from it would wind the loop up and slide the beat on once the offset is gone.
        return;
    }
    const double nominal = 1e9 / static_cast<double>(rate_);
    nanosPerFrame_ = std::clamp(nanosPerFrame_ + step * step * error / counted,
                                nominal * (1.0 - mostRateError), nominal * (1.0 + mostRateError));
}

void PlayoutEstimate::stepBy(double nanos) {
    predicted_ += nanos;
}

void PlayoutEstimate::advance(std::size_t frames) {
    predicted_ += static_cast<double>(frames) * nanosPerFrame_;
}

PlayoutEstimate::TimePoint PlayoutEstimate::nextFrameHeard() const {
    return origin_ + std::chrono::nanoseconds(std::llround(predicted_));
}

}  // namespace tw::playout
