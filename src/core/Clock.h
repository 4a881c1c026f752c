// Clock: the one time of the client, and the sleep of its timers; injected so that tests drive
// time. now() from any thread; the sleeps from the thread that sleeps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tw {

// Every moment the client reasons about (a beat's due time, when a frame is heard) is one of
// these.
using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
  public:
    using TimePoint = tw::TimePoint;

    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;

    // Blocks on `wake`, with `lock` held on entry and exit, until `deadline` has come or `wake`
    // is notified. May return early: the caller re-checks its state.
    virtual void sleepUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                            TimePoint deadline) = 0;

    // The same without a deadline.
    virtual void sleep(std::unique_lock<std::mutex>& lock, std::condition_variable& wake) = 0;

    // Wakes a thread sleeping on `wake` because the state it sleeps on has changed; called after
    // the change, with the lock released.
    virtual void wake(std::condition_variable& wake) = 0;
};

// The monotonic clock: immune to the wall clock being set while a beat runs.
class SteadyClock final : public Clock {
  public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    void sleepUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                    TimePoint deadline) override {
        wake.wait_until(lock, deadline);
    }
    void sleep(std::unique_lock<std::mutex>& lock, std::condition_variable& wake) override {
        wake.wait(lock);
    }
    void wake(std::condition_variable& wake) override { wake.notify_one(); }
};

}  // namespace tw
