#include "click/Metronome.h"

#include <utility>

namespace tw::click {

Metronome::Metronome(Clock& clock, BeatOutput& output, Threads& threads)
    : clock_(clock),
      output_(output),
      timer_(threads.start("tw-metronome", Threads::Schedule::normal, [this] { runTimer(); })) {}

Metronome::~Metronome() {
    {
        const std::lock_guard lock(mutex_);
        quitting_ = true;
    }
    clock_.wake(timerWake_);
    timer_.join();
}

void Metronome::setTempo(std::int64_t tempo, std::optional<Clock::TimePoint> arrived) {
    // A period of 0 ms, or a negative one, is no beat at all: keep the one in force.
    if (tempo < slowestTempo || tempo > fastestTempo) {
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        period_ = std::chrono::milliseconds(60000 / tempo);
        const auto now = clock_.now();
        // An arrival after now is a clock that stepped, not a time to beat from.
        const bool arrivalHolds = arrived && *arrived <= now && now - *arrived <= longestHeldRead;
        origin_ = arrivalHolds ? *arrived : now;
        nextDue_ = origin_ + period_;
        running_ = true;
    }
    output_.beatsComing(true);
    clock_.wake(timerWake_);
}

void Metronome::stop() {
    {
        const std::lock_guard lock(mutex_);
        running_ = false;
    }
    output_.beatsComing(false);
    clock_.wake(timerWake_);
}

Tick Metronome::waitTick() {
    std::unique_lock lock(mutex_);
    tickPosted_.wait(lock, [this] { return mailbox_.has_value(); });
    const Tick tick = *mailbox_;
    mailbox_.reset();
    return tick;
}

std::optional<Tick> Metronome::tryTakeTick() {
    const std::lock_guard lock(mutex_);
    return std::exchange(mailbox_, std::nullopt);
}

std::optional<std::chrono::milliseconds> Metronome::period() const {
    const std::lock_guard lock(mutex_);
    if (!running_) {
        return std::nullopt;
    }
    return period_;
}

void Metronome::runTimer() {
    std::unique_lock lock(mutex_);
    while (!quitting_) {
        if (!running_) {
            clock_.sleep(lock, timerWake_);
            continue;
        }
        // Read afresh on every wake: the output's latency follows its device.
        const auto lead = output_.lead();
        const auto now = clock_.now();
        if (now < nextDue_ - lead) {
            clock_.sleepUntil(lock, timerWake_, nextDue_ - lead);
            continue;
        }
        // Due times are counted from the origin, never added up, so the beat cannot drift; a
        // timer late by more than a period serves the latest grid point whose tick is due to be
        // handed over, and skips the rest. A period shorter than the lead hands a tick over at
        // once, too late for its due time (the latest such grid point, as for a late timer):
        // that click starts as soon as it can, and the ones after it are on the grid. A lead
        // that grows while the timer sleeps makes the one tick it sleeps for late as well.
        const auto beats = (now + lead - origin_) / period_;
        const auto gridTime = origin_ + beats * period_;
        nextDue_ = gridTime + period_;
        if (!mailbox_) {
            mailbox_ = Tick{gridTime};
            tickPosted_.notify_one();
        }
    }
}

}  // namespace tw::click
