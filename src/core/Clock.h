// Clock: the one time of the client, and the sleeps of its threads; injected so that tests drive
// time. now() from any thread; the sleeps from the thread that sleeps, the wakes from any.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <ctime>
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

    // Blocks while `word` holds `seen`, until `deadline` (TimePoint::max(): none). Takes no
    // lock, so the real-time mixer may sleep here without waiting on a lesser thread's lock. May
    // return early: the caller re-checks its state.
    virtual void sleepOn(const std::atomic<std::uint32_t>& word, std::uint32_t seen,
                         TimePoint deadline) = 0;

    // Wakes every thread sleeping on `word`; called after changing it. Takes no lock.
    virtual void wakeAll(const std::atomic<std::uint32_t>& word) = 0;
};

// The kernel's wait on a word: what sleepOn and wakeAll come to on the platform. A deadline is
// on the monotonic clock, as the steady clock's time points are.
namespace futex {

inline void wait(const std::atomic<std::uint32_t>& word, std::uint32_t seen, TimePoint deadline) {
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    timespec until{};
    const timespec* timeout = nullptr;
    if (deadline != TimePoint::max()) {
        const auto since = deadline.time_since_epoch();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
        if (since.count() < 0) {
            return;
        }
        until.tv_sec = static_cast<time_t>(seconds.count());
        until.tv_nsec = static_cast<long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
        timeout = &until;
    }
    // An absolute deadline on the monotonic clock: FUTEX_WAIT_BITSET without CLOCK_REALTIME.
    // Every outcome (woken, timed out, the word changed already, a signal) sends the caller back
    // to look at its state.
    (void)syscall(SYS_futex, &word, FUTEX_WAIT_BITSET_PRIVATE, seen, timeout, nullptr,
                  FUTEX_BITSET_MATCH_ANY);
}

inline void wakeAll(const std::atomic<std::uint32_t>& word) {
    (void)syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace futex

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
    void sleepOn(const std::atomic<std::uint32_t>& word, std::uint32_t seen,
                 TimePoint deadline) override {
        futex::wait(word, seen, deadline);
    }
    void wakeAll(const std::atomic<std::uint32_t>& word) override { futex::wakeAll(word); }
};

}  // namespace tw
