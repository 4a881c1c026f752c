// FakeClock: a Clock whose time moves only when the test says; the test thread and the threads
// under test.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
        std::mutex* sleepersLock = nullptr;
        {
            // Unregistered at once, so that advance() waits for the sleeper to act on its news.
            const std::lock_guard guard(mutex_);
            if (const auto entry = waiters_.find(&wake); entry != waiters_.end()) {
                sleepersLock = entry->second.mutex;
                waiters_.erase(entry);
            }
        }
        if (sleepersLock == nullptr) {
            wake.notify_all();
            return;
        }
        // A sleeper registers before it waits, holding its lock from the one to the other: it
        // may have seen the change already and gone on to sleep for a deadline. A notice that
        // fell between would be lost, and it would sleep on unregistered, where advance() never
        // wakes it; its lock keeps the notice until it waits, as advance() does.
        const std::lock_guard lock(*sleepersLock);
        wake.notify_all();
    }

    void sleep(std::unique_lock<std::mutex>& lock, std::condition_variable& wake) override {
        sleepUntil(lock, wake, TimePoint::max());
    }

    // A word sleeper is asleep while the word holds what it saw and its deadline is ahead; a
    // change of the word counts only once wakeAll says so, as the kernel's wait would see it.
    void sleepOn(const std::atomic<std::uint32_t>& word, std::uint32_t seen,
                 TimePoint deadline) override {
        std::unique_lock lock(mutex_);
        if (deadline <= now_ || word.load() != seen) {
            return;
        }
        const auto token = nextToken_++;
        wordSleepers_[token] = WordSleeper{&word, deadline, false};
        changed_.notify_all();
        wordChanged_.wait(lock, [&] {
            const auto& sleeper = wordSleepers_.at(token);
            return sleeper.woken || now_ >= sleeper.deadline;
        });
        wordSleepers_.erase(token);
        changed_.notify_all();
    }

    void wakeAll(const std::atomic<std::uint32_t>& word) override {
        {
            const std::lock_guard lock(mutex_);
            for (auto& [token, sleeper] : wordSleepers_) {
                if (sleeper.word == &word) {
                    sleeper.woken = true;
                }
            }
        }
        wordChanged_.notify_all();
    }

    // Moves time on, wakes the sleepers now due, and returns once every sleeper is asleep again
    // on a deadline still ahead: whatever the new time causes has happened by then.
    void advance(std::chrono::nanoseconds by) {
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
        wordChanged_.notify_all();
        for (auto [wake, mutex] : due) {
            const std::lock_guard lock(*mutex);
            wake->notify_all();
        }
        std::unique_lock lock(mutex_);
        settle(lock);
    }

    // Moves time on in steps no longer than `step`, each settled, until `by` has passed.
    void advanceInSteps(std::chrono::nanoseconds by, std::chrono::nanoseconds step) {
        while (by > std::chrono::nanoseconds::zero()) {
            const auto next = std::min(by, step);
            advance(next);
            by -= next;
        }
    }

    // Waits until every sleeper is asleep on a deadline ahead, without moving time.
    void settle() {
        std::unique_lock lock(mutex_);
        settle(lock);
    }

  private:
    struct Waiter {
        std::mutex* mutex;
        TimePoint deadline;
    };
    struct WordSleeper {
        const std::atomic<std::uint32_t>* word;
        TimePoint deadline;
        bool woken;
    };

    // A sleeper that never goes back to sleep (a lost wake-up, a timer stuck) fails the test
    // instead of hanging it.
    void settle(std::unique_lock<std::mutex>& lock) {
        const bool settled = changed_.wait_for(lock, settleGuard, [this] {
            const bool waitersAhead =
                std::all_of(waiters_.begin(), waiters_.end(),
                            [this](const auto& entry) { return entry.second.deadline > now_; });
            const bool wordsAhead =
                std::all_of(wordSleepers_.begin(), wordSleepers_.end(), [this](const auto& entry) {
                    return !entry.second.woken && entry.second.deadline > now_;
                });
            return waiters_.size() + wordSleepers_.size() == sleepers_ && waitersAhead &&
                   wordsAhead;
        });
        if (!settled) {
            ADD_FAILURE() << "the clock's sleepers did not settle: "
                          << waiters_.size() + wordSleepers_.size() << " of " << sleepers_
                          << " asleep on a deadline ahead";
        }
    }

    // Only guards against a hang; no timing is proven by it.
    static constexpr std::chrono::seconds settleGuard{5};

    const std::size_t sleepers_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::condition_variable wordChanged_;
    TimePoint now_{};
    std::map<std::condition_variable*, Waiter> waiters_;
    std::map<std::uint64_t, WordSleeper> wordSleepers_;
    std::uint64_t nextToken_ = 0;
};

}  // namespace tw::testing
