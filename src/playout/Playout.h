// Playout: the output's one home for time: when a frame written to the device will be heard,
// how early a play must come to be heard at its moment (the output's lead), and what becomes of
// a sound whose moment a fresh stream cannot place or has passed. Mixer thread; lead() any
// thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>

#include "core/Clock.h"
#include "device/PcmDevice.h"
#include "playout/PlayoutClock.h"

namespace tw::playout {

// What the mixer does with a sound whose moment the period reaches, or has passed.
enum class Starts {
    // Starts it at its frame, or at the period's first where the moment passed already: late
    // rather than not at all.
    placeLate,
    // Starts it at its frame; one whose moment passed ends unheard.
    dropLate,
    // Leaves it waiting: the stream cannot yet tell when its frames are heard.
    wait,
};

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
    // A write held this much longer than the device's buffer lasts has outlasted any graph
    // cycle (the pulse plugin on a graph of 4096 frames holds each for 85 ms, past a buffer of
    // 46 ms) and any hold-off whose sound the output still places (a sound server held off for
    // 150 ms): what fell due meanwhile is dropped, not played late.
    static constexpr std::chrono::milliseconds overdueHold{200};
    // Once such a stream can place its sounds, those whose moment passed go on being dropped for
    // this long, not in its first period alone: whoever waited for a sound the drop ended (the
    // click loop waits for each click to play out) hands over at once the beat that fell due
    // meanwhile, and that beat is no beat either (seen after a sound server frozen for seconds:
    // handed over a few ms after the drop, it was heard 130 to 240 ms late). A beat handed over
    // in time is placed at its frame all the same.
    static constexpr std::chrono::milliseconds dropLateFor{200};

    // The lead stands until a stream has been measured: before the first one, the floor of
    // `device`'s.
    explicit Playout(const device::PcmDevice& device);

    // A new stream on `device` (opened, or woken from rest): its frames are counted afresh from
    // its first report. The lead measured on the last one stands until this one's replaces it.
    // A stream opened after a loss (`afterLoss`) plays no sound late: those it cannot yet place
    // wait, then those whose moment passed while no device played end unheard.
    void newStream(const device::PcmDevice& device, bool afterLoss);

    // `status` was read between `asked` and `answered` (nothing: the device could not tell).
    // Returns when the next frame written will be heard, and measures the lead by it.
    TimePoint nextFrameHeard(const std::optional<device::PcmDevice::Status>& status,
                             TimePoint asked, TimePoint answered);

    // What the period about to be mixed does with sounds whose moment it reaches or passed.
    Starts starts() const;
    // The period was mixed with `starts`: once late sounds have been dropped for dropLateFor,
    // the stream places late ones as usual.
    void mixed(Starts starts);

    // `frames` more were written; the device ran dry `underruns` times while it took them, and
    // held the write for `longestHold` at most.
    void wrote(std::size_t frames, unsigned underruns, std::chrono::nanoseconds longestHold);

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

    // The frame of a period whose first frame is heard at `firstFrameHeard` that is heard at
    // `moment`, at `rate` (negative: the moment has passed).
    static long long frameOf(TimePoint moment, TimePoint firstFrameHeard, unsigned rate);

  private:
    void measure(std::chrono::nanoseconds ahead);
    // Sounds wait until the stream can place them, then late ones are dropped for a while.
    void freshen();

    unsigned rate_ = 0;
    std::size_t periodFrames_ = 0;
    std::chrono::nanoseconds periodTime_{};
    std::chrono::nanoseconds bufferTime_{};
    std::chrono::nanoseconds floor_{};
    std::optional<PlayoutClock> clock_;
    // The stream cannot place late sounds yet, or must not: opened after a loss, or held far
    // past its buffer; and how many frames it has mixed since, dropping late ones.
    bool fresh_ = false;
    std::size_t droppingFrames_ = 0;
    // The last few seconds of how far ahead of now each period mixed was heard, newest at
    // aheadsNext_.
    std::array<std::chrono::nanoseconds, 128> aheads_{};
    std::size_t aheadsNext_ = 0;
    std::atomic<std::chrono::nanoseconds::rep> leadNanos_{0};
};

}  // namespace tw::playout
