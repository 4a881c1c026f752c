// Metronome: the beat source, a timer feeding a one-slot mailbox; synchronized inside, any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "click/Clock.h"
#include "click/TempoControl.h"

namespace tw::click {

// One beat: the grid time it was due at, so a late wake-up never shows in where the click lands.
struct Tick {
    Clock::TimePoint gridTime;
};

class Metronome final : public TempoControl {
  public:
    static constexpr std::int64_t slowestTempo = 1;
    static constexpr std::int64_t fastestTempo = 60000;

    // Starts stopped; `clock` must outlive the metronome.
    explicit Metronome(Clock& clock);
    ~Metronome() override;
    Metronome(const Metronome&) = delete;
    Metronome& operator=(const Metronome&) = delete;

    // Runs on a new grid from now: the first tick one whole period of 60000 / tempo ms later.
    // Tempos outside slowestTempo..fastestTempo leave the metronome as it is.
    void setTempo(std::int64_t tempo) override;

    // No ticks until the next setTempo; a tick already waiting is still delivered.
    void stop() override;

    // Blocks until a tick is waiting and takes it. Ticks that found the mailbox full were lost.
    Tick waitTick();

    // Takes a waiting tick, if any, without blocking.
    std::optional<Tick> tryTakeTick();

    // The period in force, or nothing while stopped.
    std::optional<std::chrono::milliseconds> period() const;

  private:
    void runTimer();

    Clock& clock_;
    mutable std::mutex mutex_;
    std::condition_variable timerWake_;
    std::condition_variable tickPosted_;
    bool running_ = false;
    bool quitting_ = false;
    std::chrono::milliseconds period_{0};
    Clock::TimePoint origin_;
    Clock::TimePoint nextDue_;
    std::optional<Tick> mailbox_;
    std::thread timer_;
};

}  // namespace tw::click
