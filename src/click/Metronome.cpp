#include "click/Metronome.h"

#include <pthread.h>

#include <utility>

namespace tw::click {

Metronome::Metronome(Clock& clock) : clock_(clock), timer_([this] { runTimer(); }) {}

Metronome::~Metronome() {
    {
        const std::lock_guard lock(mutex_);
        quitting_ = true;
    }
    clock_.wake(timerWake_);
    timer_.join();
}

void Metronome::setTempo(std::int64_t tempo) {
    // A period of 0 ms, or a negative one, is no beat at all: keep the one in force.
    if (tempo < slowestTempo || tempo > fastestTempo) {
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        period_ = std::chrono::milliseconds(60000 / tempo);
        origin_ = clock_.now();
        nextDue_ = origin_ + period_;
        running_ = true;
    }
    clock_.wake(timerWake_);
}

void Metronome::stop() {
    {
        const std::lock_guard lock(mutex_);
        running_ = false;
    }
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
    pthread_setname_np(pthread_self(), "tw-metronome");
    std::unique_lock lock(mutex_);
    while (!quitting_) {
        if (!running_) {
            clock_.sleep(lock, timerWake_);
            continue;
        }
        const auto now = clock_.now();
        if (now < nextDue_) {
            clock_.sleepUntil(lock, timerWake_, nextDue_);
            continue;
        }
        // Due times are counted from the origin, never added up, so the beat cannot drift; a
        // timer late by more than a period serves the latest grid point and skips the rest.
        const auto beats = (now - origin_) / period_;
        const auto gridTime = origin_ + beats * period_;
        nextDue_ = gridTime + period_;
        if (!mailbox_) {
            mailbox_ = Tick{gridTime};
            tickPosted_.notify_one();
        }
    }
}

}  // namespace tw::click
