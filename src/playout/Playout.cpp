#include "playout/Playout.h"

#include <algorithm>
#include <cmath>

#include "core/PcmFormat.h"

namespace tw::playout {

Playout::Playout(const device::PcmDevice& device) {
    newStream(device, false);
    leadNanos_.store(floor_.count(), std::memory_order_relaxed);
}

void Playout::newStream(const device::PcmDevice& device, bool afterLoss) {
    rate_ = device.rate();
    periodFrames_ = device.periodFrames();
    periodTime_ = durationOf(device.periodFrames(), rate_);
    bufferTime_ = durationOf(device.bufferFrames(), rate_);
    floor_ = durationOf(device.bufferFrames() + 2 * device.periodFrames(), rate_) + leadMargin;
    clock_.emplace(rate_, device.primeFrames());
    if (afterLoss) {
        freshen();
    }
}

void Playout::freshen() {
    fresh_ = true;
    droppingFrames_ = 0;
}

Playout::TimePoint Playout::nextFrameHeard(const std::optional<device::PcmDevice::Status>& status,
                                           TimePoint asked, TimePoint answered) {
    std::optional<long> delay;
    bool running = false;
    // The device's own stamp where it has one that fits the call (a card's is when it last moved
    // its pointer, up to a period before); else the middle of the call.
    TimePoint at = asked + (answered - asked) / 2;
    if (status && answered - asked <= statusReadTime) {
        delay = status->delayFrames;
        running = status->running;
        if (status->at <= answered && status->at >= asked - periodTime_) {
            at = status->at;
        }
    }
    const TimePoint heard = clock_->nextFrameHeard(at, delay, running);
    measure(heard - answered);
    return heard;
}

Starts Playout::starts() const {
    // On a stream opened anew, sounds wait until it can tell when its frames are heard, and
    // then those whose moment has passed end unheard.
    return !fresh_ ? Starts::placeLate : !settled() ? Starts::wait : Starts::dropLate;
}

void Playout::mixed(Starts starts) {
    if (starts != Starts::dropLate) {
        return;
    }
    droppingFrames_ += periodFrames_;
    fresh_ = durationOf(droppingFrames_, rate_) < dropLateFor;
}

void Playout::wrote(std::size_t frames, unsigned underruns, std::chrono::nanoseconds longestHold) {
    if (underruns > 0) {
        // What was queued is gone and the stream starts afresh, later than counted.
        clock_->framesLost();
    }
    clock_->advance(frames);
    if (longestHold > bufferTime_ + overdueHold) {
        // The device held the write far past all it had to play (a sound server that comes
        // round to a new stream late): a sound whose moment passed meanwhile is no beat any
        // more, and the next is placed once the device's report says when it is heard.
        freshen();
    }
}

long long Playout::frameOf(TimePoint moment, TimePoint firstFrameHeard, unsigned rate) {
    const auto ahead =
        std::chrono::duration_cast<std::chrono::nanoseconds>(moment - firstFrameHeard);
    return std::llround(static_cast<double>(ahead.count()) * static_cast<double>(rate) / 1e9);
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

}  // namespace tw::playout
