#include "output/Playout.h"

#include <algorithm>

#include "core/PcmFormat.h"

namespace tw::output {

Playout::Playout(const device::PcmDevice& device) {
    newStream(device);
    leadNanos_.store(floor_.count(), std::memory_order_relaxed);
}

void Playout::newStream(const device::PcmDevice& device) {
    rate_ = device.rate();
    periodTime_ = durationOf(device.periodFrames(), rate_);
    floor_ = durationOf(device.bufferFrames() + 2 * device.periodFrames(), rate_) + leadMargin;
    clock_.emplace(rate_, device.primeFrames());
}

Playout::TimePoint Playout::nextFrameHeard(const std::optional<device::PcmDevice::Status>& status,
                                           TimePoint asked, TimePoint answered) {
    std::optional<long> delay;
    // The device's own stamp where it has one that fits the call (a card's is when it last moved
    // its pointer, up to a period before); else the middle of the call.
    TimePoint at = asked + (answered - asked) / 2;
    if (status && answered - asked <= statusReadTime) {
        delay = status->delayFrames;
        if (status->at <= answered && status->at >= asked - periodTime_) {
            at = status->at;
        }
    }
    const TimePoint heard = clock_->nextFrameHeard(at, delay);
    measure(heard - answered);
    return heard;
}

void Playout::wrote(std::size_t frames, unsigned underruns) {
    if (underruns > 0) {
        // What was queued is gone and the stream starts afresh, later than counted.
        clock_->framesLost();
    }
    clock_->advance(frames);
}

void Playout::measure(std::chrono::nanoseconds ahead) {
    aheads_[aheadsNext_] = ahead;
    aheadsNext_ = (aheadsNext_ + 1) % aheads_.size();
    // The most of the last few seconds, so that the lead does not shrink with each wander of the
    // report.
    const auto most = *std::max_element(aheads_.begin(), aheads_.end());
    const auto measured = most + periodTime_ + leadMargin;
    leadNanos_.store(std::max(measured, floor_).count(), std::memory_order_relaxed);
}

}  // namespace tw::output
