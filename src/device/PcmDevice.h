// PcmDevice: the sound device the mixing output writes periods to; the output's mixer thread,
// once the device thread that opened it has handed it over.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "core/Clock.h"
#include "core/Result.h"

namespace tw::device {

// The device always plays interleaved stereo, in floats.
inline constexpr std::size_t outputChannels = 2;

// Why the device is lost: it will not play again, and only closing it and opening one anew can
// bring the sound back. A plain number, so that the real-time thread that meets the loss need
// not allocate to carry it; describe() words it.
struct DeviceLoss {
    // The device took no frame for longer than its bound.
    static constexpr int stalled = 0;

    // A negative errno as the library returned it, or `stalled`.
    int error = stalled;
};

// How far a search for a device goes: every one the start-up would try, or only the first of them
// (ALSA's "default"), which a lost sound comes back on nearly always and which costs the least
// to try again and again.
enum class DeviceSearch { everyDevice, defaultOnly };

// The text of a loss, worded by the library where it has words for it.
std::string describe(const DeviceLoss& loss);

class PcmDevice {
  public:
    virtual ~PcmDevice() = default;

    // What a write came to: how many times the device ran dry, and started again, while it took
    // the frames (each time, what was queued was lost and the stream began afresh); and the most
    // it took in one go while the write waited for room. A device that takes more at once than
    // a period (a sound server whose graph runs in longer cycles) empties a buffer of two periods
    // before it is refilled: it wants a longer one.
    struct Written {
        unsigned underruns = 0;
        std::size_t mostTakenAtOnce = 0;
        // The longest the device took nothing while the write waited: a device that held the
        // write for longer than its buffer lasts has played out all it had, and what fell due
        // meanwhile can no longer be heard at its moment.
        std::chrono::nanoseconds longestHold{};
        // Wakes from the device's poll that found no room after all.
        unsigned fruitlessWakes = 0;
        // The stream had played its prime and a period past it before this write: its holds are
        // the device's pace, not a sound server coming round to a new stream.
        bool flowing = false;
    };

    // What one look at the device tells, all of it true at the one moment `at` (the device's own
    // time stamp, on the steady clock).
    struct Status {
        TimePoint at;
        // Frames queued ahead of the next frame written, or nothing when the device cannot
        // tell now (that alone is no loss).
        std::optional<long> delayFrames;
        // Room for this many frames now.
        long availFrames = 0;
        // The stream plays: it has taken its prime and not run dry since.
        bool running = false;
    };

    // Returns once the device has taken every frame (interleaved float samples); the device's
    // pace is what paces the mixer. A stream that is full and has not started is started. No
    // write waits past a bound: a device that takes nothing for longer than its buffer and a
    // margin is lost, or for a few seconds while a stream just started has not yet taken past
    // its prime (a sound server may come round to a new stream that late). Underruns are
    // recovered inside and reported.
    virtual Result<Written, DeviceLoss> write(std::span<const float> samples) = 0;

    // Nothing when the device cannot be asked now.
    virtual std::optional<Status> status() = 0;

    // Stops the stream, dropping what it holds, so that the sound server may let its sink
    // sleep; wake() makes it ready again and the next writes start it.
    virtual Result<void, DeviceLoss> rest() = 0;
    virtual Result<void, DeviceLoss> wake() = 0;

    // What the device granted: the mixer writes one period at a time; the stream starts once it
    // holds primeFrames.
    virtual std::size_t periodFrames() const = 0;
    virtual std::size_t bufferFrames() const = 0;
    virtual std::size_t primeFrames() const = 0;
    virtual unsigned rate() const = 0;

    // The name it was opened by, for the user.
    virtual const std::string& name() const = 0;
};

}  // namespace tw::device
