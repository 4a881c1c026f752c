// OutputPlayer: a player inside the mixing output. Player calls from any thread; refill calls from
// the output's refill thread; mix calls from its mixer, which takes no lock here: the player's
// state is atomic and its PCM reaches the mixer through a ring of one writer and one reader.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "core/Clock.h"
#include "core/PcmFormat.h"
#include "core/PcmSource.h"
#include "core/Result.h"
#include "core/WakeWord.h"
#include "output/PcmRing.h"
#include "output/Player.h"
#include "playout/Playout.h"

namespace tw::output {

// What the output's threads sleep on and its players ring; shared, since a player may outlive its
// output.
struct OutputSignals {
    explicit OutputSignals(Clock& time) : clock(time) {}

    Clock& clock;
    // A player started, plays are expected, a device arrived: the mixer may be resting.
    WakeWord mixer;
    // A player has room to fill, was rewound or closed.
    WakeWord refill;
};

class OutputPlayer final : public Player {
  public:
    // `source` gives PCM in `format` (stereo, as the mixer takes it) and must outlive the player.
    OutputPlayer(PcmSource& source, const PcmFormat& format,
                 std::shared_ptr<OutputSignals> signals);

    void play(TimePoint at) override;
    bool isPlaying() const override;
    void waitUntilPlayedOut() const override;
    Result<void> rewind() override;
    Result<void> close() override;

    // Refill thread: reads one chunk of at most `scratch` bytes into the read-ahead; true while
    // the player wants more.
    bool refill(std::span<std::byte> scratch);

    // What the mixer does with a sound whose moment the period reaches, or has passed (the
    // playout's to say).
    using Starts = playout::Starts;

    // Mixer: adds the player's share of a period (interleaved stereo) whose first frame is heard
    // at `firstFrameHeard`. On the first period of a stream opened after the device was lost
    // (`cut`) a sound that began before it ends unheard: it began while no device played. Returns
    // true when the pass left room worth a refill.
    bool mixInto(std::span<float> period, TimePoint firstFrameHeard, Starts starts, bool cut);

    bool isClosed() const { return state_.load() == State::closed; }
    // Mixer: its sound plays, or waits to start at the moment returned.
    bool isSounding() const { return state_.load() == State::playing; }
    std::optional<TimePoint> pendingStart() const;
    // Starting or playing: what keeps the output streaming.
    bool isBusy() const { return isPlaying(); }

    // Refill thread, once the mixer has let go of the closed player: the read-ahead's storage
    // goes.
    void releaseBuffer() { ring_.release(); }

    // The output is going: the player never plays again, and whoever waits on it wakes.
    void orphan();

    // The most PCM a player holds ahead of the mix: half a second.
    std::size_t readAheadBytes() const { return ring_.capacity(); }
    // Reads of the source are at most this long, so a close or rewind waits little.
    static constexpr std::size_t refillChunkBytes = 16384;

  private:
    enum State : std::uint32_t { idle, starting, playing, closed };
    static constexpr std::uint64_t noEnd = std::numeric_limits<std::uint64_t>::max();

    // Mixer: skips what a rewind dropped.
    void takeDiscarded();
    // Mixer: ends the sound (played out, or cut) and wakes whoever waits for that.
    void finish(std::uint32_t from);
    std::size_t roomAfter(std::uint64_t readFrom) const;

    PcmSource& source_;
    const unsigned rate_;
    const std::size_t bytesPerFrame_;
    const std::shared_ptr<OutputSignals> signals_;

    // Held across each read and rewind of the source, so the refill thread and a rewinding
    // caller never use it at once, and a close waits out a read that is under way. The mixer
    // never takes it.
    std::mutex sourceMutex_;
    std::optional<Error> readError_;

    PcmRing ring_;
    std::atomic<std::uint32_t> state_{idle};
    // When the sound is to be heard, as the steady clock's nanoseconds; written before the state
    // turns to starting, so the mixer that sees the state sees the moment.
    std::atomic<std::int64_t> startAt_{0};
    // Where the source's end lies in the ring, or noEnd.
    std::atomic<std::uint64_t> endAt_{noEnd};
    // Everything before this position was dropped by a rewind; the mixer skips it.
    std::atomic<std::uint64_t> discardTo_{0};
    mutable WakeWord playedOut_;
};

}  // namespace tw::output
