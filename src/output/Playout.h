// Playout: when a frame written to the device will be heard, and so how early a play must come
// to be heard at its moment (the output's lead). Where the output's latency is estimated: from
// the device's status, filtered, through the playout clock. Mixer thread; lead() any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>

#include "core/Clock.h"
#include "device/PcmDevice.h"
#include "output/PlayoutClock.h"

namespace tw::output {

class Playout {
  public:
    using TimePoint = tw::TimePoint;

    // The threads that hand a start over (the metronome's timer, the click task) may wake a
    // little late, and the sound server's report of what it queues wanders by a millisecond or
    // two; the margin covers both, so a start handed over one lead early lands in a period not
    // yet mixed.
    static constexpr std::chrono::milliseconds leadMargin{10};
    // Looking at the device takes microseconds; longer means the mixer was preempted while it
    // looked, and the report belongs to no moment we know.
    static constexpr std::chrono::microseconds statusReadTime{200};

    // The lead stands until a stream has been measured: before the first one, the floor of
    // `device`'s.
    explicit Playout(const device::PcmDevice& device);

    // A new stream on `device` (opened, or woken from rest): its frames are counted afresh from
    // its first report. The lead measured on the last one stands until this one's replaces it.
    void newStream(const device::PcmDevice& device);

    // `status` was read between `asked` and `answered` (nothing: the device could not tell).
    // Returns when the next frame written will be heard, and measures the lead by it.
    TimePoint nextFrameHeard(const std::optional<device::PcmDevice::Status>& status,
                             TimePoint asked, TimePoint answered);

    // `frames` more were written; the device ran dry `underruns` times while it took them.
    void wrote(std::size_t frames, unsigned underruns);

    // Whether the stream can tell when its frames are heard: until it runs and has said how
    // much it queues, the estimate is a guess.
    bool settled() const { return clock_->settled(); }

    // How long before a sound's moment its play must come for the moment to be met: the time
    // from a play to the sound of the first frame it can still reach, as measured over the last
    // few seconds, plus one period (a play just after a mix reaches the next one) and the
    // margin. Never less than the device's buffer and two periods, plus the margin: a fresh
    // stream's measure is short until its queue has filled.
    std::chrono::nanoseconds lead() const {
        return std::chrono::nanoseconds(leadNanos_.load(std::memory_order_relaxed));
    }

  private:
    void measure(std::chrono::nanoseconds ahead);

    unsigned rate_ = 0;
    std::chrono::nanoseconds periodTime_{};
    std::chrono::nanoseconds floor_{};
    std::optional<PlayoutClock> clock_;
    // The last few seconds of how far ahead of now each period mixed was heard, newest at
    // aheadsNext_.
    std::array<std::chrono::nanoseconds, 128> aheads_{};
    std::size_t aheadsNext_ = 0;
    std::atomic<std::chrono::nanoseconds::rep> leadNanos_{0};
};

}  // namespace tw::output
