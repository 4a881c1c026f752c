#include "output/OutputPlayer.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "device/PcmDevice.h"

namespace tw::output {

namespace {

std::int64_t nanosOf(TimePoint moment) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(moment.time_since_epoch()).count();
}

}  // namespace

OutputPlayer::OutputPlayer(PcmSource& source, const PcmFormat& format,
                           std::shared_ptr<OutputSignals> signals)
    : source_(source),
      rate_(format.rate),
      bytesPerFrame_(format.bytesPerFrame()),
      signals_(std::move(signals)),
      ring_(format.rate / 2 * format.bytesPerFrame()) {}

void OutputPlayer::play(TimePoint at) {
    if (state_.load() != idle) {
        return;
    }
    // A source at its end with nothing held has nothing to play until it is rewound. In the idle
    // state the mixer leaves the ring alone, so what it holds is what the test finds.
    const std::uint64_t end = endAt_.load();
    if (end != noEnd && end - std::max(ring_.taken(), discardTo_.load()) < bytesPerFrame_) {
        return;
    }
    startAt_.store(nanosOf(at), std::memory_order_relaxed);
    std::uint32_t expected = idle;
    if (!state_.compare_exchange_strong(expected, starting)) {
        return;
    }
    // After the state: a resting mixer that wakes must find the player starting.
    signals_->mixer.ring(signals_->clock);
}

std::optional<TimePoint> OutputPlayer::pendingStart() const {
    if (state_.load() != starting) {
        return std::nullopt;
    }
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::nanoseconds(startAt_.load(std::memory_order_relaxed))));
}

bool OutputPlayer::isPlaying() const {
    const std::uint32_t state = state_.load();
    return state == starting || state == playing;
}

void OutputPlayer::waitUntilPlayedOut() const {
    for (;;) {
        const std::uint32_t seen = playedOut_.seen();
        if (!isPlaying()) {
            return;
        }
        playedOut_.sleep(signals_->clock, seen);
    }
}

Result<void> OutputPlayer::rewind() {
    const std::lock_guard source(sourceMutex_);
    // Stopped for good, the player never reads its source again: rewinding it would cost a
    // decoder restart and a refill wake-up on every tick, for nothing.
    if (state_.load() == closed) {
        return fail("the player has stopped for good");
    }
    // The end goes before the discard is published: a mixer that sees the discard must not see
    // the old end behind it and take the rewound sound for played out.
    endAt_.store(noEnd);
    discardTo_.store(ring_.written());
    auto rewound = source_.rewind();
    signals_->refill.ring(signals_->clock);
    return rewound;
}

Result<void> OutputPlayer::close() {
    const std::lock_guard source(sourceMutex_);
    if (state_.exchange(closed) != closed) {
        playedOut_.ring(signals_->clock);
        // The refill thread takes the player out of the mix and gives its storage back.
        signals_->refill.ring(signals_->clock);
    }
    if (readError_) {
        return fail(readError_->text);
    }
    return {};
}

void OutputPlayer::orphan() {
    state_.store(closed);
    playedOut_.ring(signals_->clock);
}

std::size_t OutputPlayer::roomAfter(std::uint64_t readFrom) const {
    return ring_.capacity() - static_cast<std::size_t>(ring_.written() - readFrom);
}

bool OutputPlayer::refill(std::span<std::byte> scratch) {
    const std::lock_guard source(sourceMutex_);
    const std::uint32_t state = state_.load();
    if (state == closed || endAt_.load() != noEnd) {
        return false;
    }
    // Bytes a rewind dropped may be written over once the mixer cannot be reading them: it
    // reads only while the player starts or plays, and skips them before it reads again.
    const std::uint64_t readFrom =
        state == idle ? std::max(ring_.taken(), discardTo_.load()) : ring_.taken();
    const std::size_t room = roomAfter(readFrom);
    const std::size_t wanted = std::min(scratch.size(), room) / bytesPerFrame_ * bytesPerFrame_;
    if (wanted == 0) {
        return false;
    }
    // Decoding takes a while: only the source lock is held meanwhile, which the mixer never
    // takes.
    auto got = source_.read(scratch.first(wanted));
    if (!got) {
        readError_ = got.error();
        if (state_.exchange(closed) != closed) {
            playedOut_.ring(signals_->clock);
        }
        return false;
    }
    if (*got == 0) {
        endAt_.store(ring_.written());
        return false;
    }
    const std::size_t count = std::min(*got, wanted);
    ring_.put(scratch.first(count), readFrom);
    return room > count;
}

void OutputPlayer::takeDiscarded() {
    const std::uint64_t discard = discardTo_.load();
    if (discard > ring_.taken()) {
        ring_.takeTo(discard);
    }
}

void OutputPlayer::finish(std::uint32_t from) {
    if (state_.compare_exchange_strong(from, idle)) {
        playedOut_.ring(signals_->clock);
    }
}

bool OutputPlayer::mixInto(std::span<float> period, TimePoint firstFrameHeard, Starts starts,
                           bool cut) {
    std::uint32_t state = state_.load();
    if (state != starting && state != playing) {
        return false;
    }
    const std::size_t frames = period.size() / device::outputChannels;
    const std::size_t roomBefore = roomAfter(ring_.taken());
    std::size_t first = 0;
    if (state == starting) {
        if (starts == Starts::wait) {
            return false;
        }
        const auto at = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
            std::chrono::nanoseconds(startAt_.load(std::memory_order_relaxed))));
        const long long offset = playout::Playout::frameOf(at, firstFrameHeard, rate_);
        if (offset >= static_cast<long long>(frames)) {
            return false;
        }
        takeDiscarded();
        if (offset < 0 && starts == Starts::dropLate) {
            // Its moment passed while no device played, or before the stream could place it: a
            // click late by so much is no beat.
            ring_.takeTo(ring_.written());
            finish(starting);
            return roomAfter(ring_.taken()) >= refillChunkBytes;
        }
        // A moment whose frame was written already (asked for later than the output's lead, or
        // a click held up by the one before it) starts the sound at the first frame still free:
        // late, rather than not at all.
        first = offset > 0 ? static_cast<std::size_t>(offset) : 0;
        if (!state_.compare_exchange_strong(state, playing)) {
            return false;
        }
    } else {
        takeDiscarded();
        if (cut) {
            ring_.takeTo(ring_.written());
            finish(playing);
            return roomAfter(ring_.taken()) >= refillChunkBytes;
        }
    }
    std::uint64_t taken = ring_.taken();
    const std::uint64_t held = ring_.written() - taken;
    const std::size_t count =
        std::min<std::size_t>(frames - first, static_cast<std::size_t>(held / bytesPerFrame_));
    const auto runs = ring_.read(taken, count * bytesPerFrame_);
    std::size_t sample = first * device::outputChannels;
    for (const auto run : {runs.first, runs.second}) {
        for (std::size_t i = 0; i + 1 < run.size(); i += 2) {
            const auto bits = static_cast<std::uint16_t>(
                std::to_integer<unsigned>(run[i]) | (std::to_integer<unsigned>(run[i + 1]) << 8U));
            period[sample++] += static_cast<float>(static_cast<std::int16_t>(bits)) / 32768.0F;
        }
    }
    taken += count * bytesPerFrame_;
    ring_.takeTo(taken);
    const std::uint64_t end = endAt_.load();
    if (end != noEnd && end - std::min(end, taken) < bytesPerFrame_) {
        finish(playing);
    }
    return roomBefore < refillChunkBytes && roomAfter(taken) >= refillChunkBytes;
}

}  // namespace tw::output
