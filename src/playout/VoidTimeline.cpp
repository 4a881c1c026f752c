/*
 * Keeps one moment, next_, which wakeAt only reads and nextPeriod returns, then advances by a
 * period.
 */
#include "playout/VoidTimeline.h"

namespace tw::playout {

VoidTimeline::VoidTimeline(std::chrono::nanoseconds period, TimePoint now)
    : period_(period), next_(now) {}

VoidTimeline::TimePoint VoidTimeline::wakeAt(bool sounding, std::optional<TimePoint> due) const {
    return sounding ? next_ : due.value_or(TimePoint::max());
}

VoidTimeline::TimePoint VoidTimeline::nextPeriod(TimePoint now, bool sounding,
                                                 std::optional<TimePoint> due) {
    // While something sounds, due is ignored, so periods stay contiguous.
    if (!sounding && due) {
        next_ = *due;
    }
    // Period 10 ms, next_ at 100: now 110 still gives 100, 111 gives 111.
    if (now - next_ > period_) {
        next_ = now;
    }
    const TimePoint first = next_;
    next_ += period_;
    return first;
}

}  // namespace tw::playout
