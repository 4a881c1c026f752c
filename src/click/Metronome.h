// Metronome: the beat source, a timer feeding a one-slot mailbox; synchronized inside, any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "click/BeatOutput.h"
#include "core/Clock.h"
#include "core/Threads.h"

namespace tw::click {

// One beat: the grid time it is due at, so where the click is heard depends neither on how early
// the tick was handed over nor on how late the click task woke for it.
struct Tick {
    Clock::TimePoint gridTime;
};

class Metronome final {
  public:
    static constexpr std::int64_t slowestTempo = 1;
    static constexpr std::int64_t fastestTempo = 60000;

    // Starts stopped. Each tick is handed over the output's lead before its due time, so that
    // the click can be heard at the due time itself. `clock` and `output` must outlive the
    // metronome.
    Metronome(Clock& clock, BeatOutput& output, Threads& threads);
    ~Metronome();
    Metronome(const Metronome&) = delete;
    Metronome& operator=(const Metronome&) = delete;

    // A tempo read this long after it arrived still beats from its arrival: the reader was held
    // off by a busy machine (a few ms, seen up to some tens), and the beat is the server's, not
    // our scheduler's. Held longer (standard output full, the process stopped), the grid starts
    // at the call, as it would have without the arrival.
    static constexpr std::chrono::milliseconds longestHeldRead{50};

    // Runs on a new grid from now, or from `arrived` (when the tempo reached this host) where
    // that is at most longestHeldRead before now: the first tick due one whole period of
    // 60000 / tempo ms later. Tempos outside slowestTempo..fastestTempo leave the metronome as
    // it is.
    void setTempo(std::int64_t tempo, std::optional<Clock::TimePoint> arrived = std::nullopt);

    // No ticks until the next setTempo; a tick already handed over is still delivered.
    void stop();

    // Blocks until a tick is waiting and takes it. Ticks that found the mailbox full were lost.
    Tick waitTick();

    // Takes a waiting tick, if any, without blocking.
    std::optional<Tick> tryTakeTick();

    // The period in force, or nothing while stopped.
    std::optional<std::chrono::milliseconds> period() const;

  private:
    void runTimer();

    Clock& clock_;
    BeatOutput& output_;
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
