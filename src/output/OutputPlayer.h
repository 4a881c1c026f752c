// OutputPlayer: a player inside the mixing output; Player calls from any thread, refill and mix
// calls from the output's own threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "core/PcmSource.h"
#include "core/Result.h"
#include "device/PcmDevice.h"
#include "output/ByteRing.h"
#include "output/DemandSignal.h"
#include "output/Player.h"

namespace tw::output {

class OutputPlayer final : public Player {
  public:
    // `demand` wakes the refill thread, `started` the mixer (which may be resting).
    OutputPlayer(PcmSource& source, std::shared_ptr<DemandSignal> demand,
                 std::shared_ptr<DemandSignal> started, unsigned rate);

    void play(TimePoint at) override;
    bool isPlaying() const override;
    void waitUntilPlayedOut() const override;
    Result<void> rewind() override;
    Result<void> close() override;

    // Refill thread: reads one chunk of at most `scratch` bytes into the read-ahead; true while
    // the player wants more.
    bool refill(std::span<std::byte> scratch);

    // Mixer thread: adds the player's share of a period (interleaved stereo) whose first frame
    // is heard at `firstFrameHeard`; true when it took PCM, which leaves room to refill.
    bool mixInto(std::span<float> period, TimePoint firstFrameHeard);

    // The output has stopped for good: the player never plays again.
    void halt();

    bool isClosed() const;

    // The most PCM a player holds ahead of the mix: half a second.
    std::size_t readAheadBytes() const { return rate_ / 2 * bytesPerFrame_; }

  private:
    // With stateMutex_ held.
    void finishIfDrained();
    void stopLocked();

    PcmSource& source_;
    const std::shared_ptr<DemandSignal> demand_;
    const std::shared_ptr<DemandSignal> started_;
    const unsigned rate_;
    static constexpr std::size_t bytesPerFrame_ = 4;

    // Held across each read and rewind of the source, so the refill thread and a rewinding
    // caller never use it at once, and a close waits out a read that is under way.
    std::mutex sourceMutex_;

    mutable std::mutex stateMutex_;
    mutable std::condition_variable stopped_;
    ByteRing held_;
    bool playing_ = false;
    bool startPending_ = false;
    TimePoint startAt_{};
    bool sourceEnded_ = false;
    bool closed_ = false;
    bool halted_ = false;
    std::optional<Error> readError_;
};

}  // namespace tw::output
