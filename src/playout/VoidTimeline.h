// VoidTimeline: the time the mixer keeps while no device plays, so that sounds play out unheard
// and a beat whose moment passes is not played late once a device is back; the mixer thread.
#pragma once

#include <chrono>
#include <optional>

#include "core/Clock.h"

namespace tw::playout {

class VoidTimeline {
  public:
    using TimePoint = tw::TimePoint;

    // Periods of `period`, the first at `now`.
    VoidTimeline(std::chrono::nanoseconds period, TimePoint now);

    // When there is a period to mix into nothing: the next one while a sound plays (`sounding`),
    // else the moment of the earliest sound waiting to start (`due`), else never. The void wakes
    // only for what plays in it.
    TimePoint wakeAt(bool sounding, std::optional<TimePoint> due) const;

    // Once `now` has reached wakeAt: when the first frame of the period to mix now would be
    // heard. The void keeps no backlog: a mixer that slept long goes on from now.
    TimePoint nextPeriod(TimePoint now, bool sounding, std::optional<TimePoint> due);

    // The void begins anew at `now` (a device was just lost).
    void restart(TimePoint now) { next_ = now; }

  private:
    std::chrono::nanoseconds period_;
    TimePoint next_;
};

}  // namespace tw::playout
