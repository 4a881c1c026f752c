// FakeClock: a Clock whose time moves only when the test says; test thread and timer thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/Clock.h"

namespace tw::testing {

class FakeClock final : public Clock {
  public:
    // `sleepers`: how many threads sleep on this clock once they are idle.
    explicit FakeClock(std::size_t sleepers = 1) : sleepers_(sleepers) {}

    TimePoint now() const override {
        const std::lock_guard lock(mutex_);
        return now_;
    }

    void sleepUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                    TimePoint deadline) override {
        {
            const std::lock_guard guard(mutex_);
            if (deadline <= now_) {
                return;
            }
            waiters_[&wake] = Waiter{lock.mutex(), deadline};
            changed_.notify_all();
        }
        // Registered while `lock` is still held: a waker takes that mutex, or changes the state
        // under it, before notifying, so the wake-up cannot fall between registration and wait.
        wake.wait(lock);
        const std::lock_guard guard(mutex_);
        waiters_.erase(&wake);
        changed_.notify_all();
    }

    void wake(std::condition_variable& wake) override {
        {
            // Unregistered at once, so that advance() waits for the sleeper to act on its news.
            const std::lock_guard guard(mutex_);
            waiters_.erase(&wake);
        }
        wake.notify_all();
    }

    void sleep(std::unique_lock<std::mutex>& lock, std::condition_variable& wake) override {
        sleepUntil(lock, wake, TimePoint::max());
    }

    // Moves time on, wakes the sleepers now due, and returns once every sleeper is asleep again
    // on a deadline still ahead: whatever the new time causes has happened by then.
    void advance(std::chrono::milliseconds by) {
        std::vector<std::pair<std::condition_variable*, std::mutex*>> due;
        {
            std::unique_lock lock(mutex_);
            settle(lock);
            now_ += by;
            for (auto entry = waiters_.begin(); entry != waiters_.end();) {
                if (entry->second.deadline <= now_) {
                    due.emplace_back(entry->first, entry->second.mutex);
                    entry = waiters_.erase(entry);
                } else {
                    ++entry;
                }
            }
        }
        for (auto [wake, mutex] : due) {
            const std::lock_guard lock(*mutex);
            wake->notify_all();
        }
        std::unique_lock lock(mutex_);
        settle(lock);
    }

  private:
    struct Waiter {
        std::mutex* mutex;
        TimePoint deadline;
    };

    // A sleeper that never goes back to sleep (a lost wake-up, a timer stuck) fails the test
    // instead of hanging it.
    void settle(std::unique_lock<std::mutex>& lock) {
        const bool settled = changed_.wait_for(lock, settleGuard, [this] {
            return waiters_.size() == sleepers_ &&
                   std::all_of(waiters_.begin(), waiters_.end(),
                               [this](const auto& entry) { return entry.second.deadline > now_; });
        });
        if (!settled) {
            ADD_FAILURE() << "the clock's sleepers did not settle: " << waiters_.size() << " of "
                          << sleepers_ << " asleep on a deadline ahead";
        }
    }

    // Only guards against a hang; no timing is proven by it.
    static constexpr std::chrono::seconds settleGuard{5};

    const std::size_t sleepers_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    TimePoint now_{};
    std::map<std::condition_variable*, Waiter> waiters_;
};

}  // namespace tw::testing
