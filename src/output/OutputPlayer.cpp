#include "output/OutputPlayer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

namespace tw::output {

OutputPlayer::OutputPlayer(PcmSource& source, std::shared_ptr<DemandSignal> demand,
                           std::shared_ptr<DemandSignal> started, unsigned rate)
    : source_(source),
      demand_(std::move(demand)),
      started_(std::move(started)),
      rate_(rate),
      held_(readAheadBytes()) {}

void OutputPlayer::play(TimePoint at) {
    {
        std::lock_guard lock(stateMutex_);
        if (playing_ || closed_ || halted_) {
            return;
        }
        if (sourceEnded_ && held_.size() < bytesPerFrame_) {
            return;
        }
        playing_ = true;
        startPending_ = true;
        startAt_ = at;
    }
    // After the state: a resting mixer that wakes must find the player playing.
    started_->raise();
}

bool OutputPlayer::isPlaying() const {
    std::lock_guard lock(stateMutex_);
    return playing_;
}

void OutputPlayer::waitUntilPlayedOut() const {
    std::unique_lock lock(stateMutex_);
    stopped_.wait(lock, [this] { return !playing_; });
}

Result<void> OutputPlayer::rewind() {
    std::lock_guard source(sourceMutex_);
    {
        std::lock_guard lock(stateMutex_);
        // Stopped for good, the player never reads its source again: rewinding it would cost a
        // decoder restart and a refill wake-up on every tick, for nothing.
        if (closed_ || halted_) {
            return fail("the player has stopped for good");
        }
        held_.clear();
        sourceEnded_ = false;
    }
    auto rewound = source_.rewind();
    demand_->raise();
    return rewound;
}

Result<void> OutputPlayer::close() {
    std::lock_guard source(sourceMutex_);
    std::lock_guard lock(stateMutex_);
    if (!closed_) {
        closed_ = true;
        held_.release();
        stopLocked();
    }
    if (readError_) {
        return fail(readError_->text);
    }
    return {};
}

bool OutputPlayer::refill(std::span<std::byte> scratch) {
    std::lock_guard source(sourceMutex_);
    std::size_t wanted = 0;
    {
        std::lock_guard lock(stateMutex_);
        if (closed_ || halted_ || sourceEnded_) {
            return false;
        }
        wanted = std::min(scratch.size(), held_.room());
    }
    if (wanted == 0) {
        return false;
    }
    // Decoding takes a while: the mixer must not wait for it, so only the source lock is held.
    auto got = source_.read(scratch.first(wanted));
    std::lock_guard lock(stateMutex_);
    if (!got) {
        readError_ = got.error();
        closed_ = true;
        held_.release();
        stopLocked();
        return false;
    }
    if (*got == 0) {
        sourceEnded_ = true;
        finishIfDrained();
        return false;
    }
    held_.push(scratch.first(std::min(*got, wanted)));
    return held_.room() > 0;
}

bool OutputPlayer::mixInto(std::span<float> period, TimePoint firstFrameHeard) {
    const std::size_t frames = period.size() / device::outputChannels;
    std::lock_guard lock(stateMutex_);
    if (!playing_) {
        return false;
    }
    std::size_t first = 0;
    if (startPending_) {
        const auto ahead = startAt_ - firstFrameHeard;
        const long long offset =
            std::llround(static_cast<double>(ahead.count()) * static_cast<double>(rate_) / 1e9);
        if (offset >= static_cast<long long>(frames)) {
            return false;
        }
        // A moment whose frame was written already (asked for later than the output's lead, or
        // a click held up by the one before it) starts the sound at the first frame still free:
        // late, rather than not at all.
        first = offset > 0 ? static_cast<std::size_t>(offset) : 0;
        startPending_ = false;
    }
    std::array<std::byte, 4096> chunk{};
    std::size_t frame = first;
    std::size_t taken = 0;
    while (frame < frames && held_.size() >= bytesPerFrame_) {
        const std::size_t count = std::min(
            {frames - frame, held_.size() / bytesPerFrame_, chunk.size() / bytesPerFrame_});
        held_.pop(std::span(chunk).first(count * bytesPerFrame_));
        for (std::size_t i = 0; i < count * device::outputChannels; ++i) {
            const auto bits =
                static_cast<std::uint16_t>(std::to_integer<unsigned>(chunk[2 * i]) |
                                           (std::to_integer<unsigned>(chunk[2 * i + 1]) << 8U));
            period[frame * device::outputChannels + i] +=
                static_cast<float>(static_cast<std::int16_t>(bits)) / 32768.0F;
        }
        frame += count;
        taken += count;
    }
    finishIfDrained();
    return taken > 0;
}

void OutputPlayer::halt() {
    std::lock_guard lock(stateMutex_);
    halted_ = true;
    held_.release();
    stopLocked();
}

bool OutputPlayer::isClosed() const {
    std::lock_guard lock(stateMutex_);
    return closed_;
}

void OutputPlayer::finishIfDrained() {
    if (playing_ && sourceEnded_ && held_.size() < bytesPerFrame_) {
        held_.clear();
        stopLocked();
    }
}

void OutputPlayer::stopLocked() {
    playing_ = false;
    startPending_ = false;
    stopped_.notify_all();
}

}  // namespace tw::output
