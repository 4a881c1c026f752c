// WakeWord: a word that threads sleep on until it is rung; a ring costs one atomic add when
// nobody sleeps, so the real-time mixer may ring it every period. Any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/Clock.h"

namespace tw {

class WakeWord {
  public:
    // What a sleeper saw before it looked at the state it sleeps on.
    std::uint32_t seen() const { return value_.load(); }

    // Blocks until the word is rung after `seen` was read, or `deadline` has come. Whatever the
    // sleeper looked at after reading `seen` may have changed since: a ring in between makes this
    // return at once.
    void sleep(Clock& clock, std::uint32_t seen, TimePoint deadline = TimePoint::max()) {
        sleepers_.fetch_add(1);
        clock.sleepOn(value_, seen, deadline);
        sleepers_.fetch_sub(1);
    }

    // After the state a sleeper looks at has changed. A sleeper counted after the load below
    // reads the new value in its sleep and does not block (both are sequentially consistent).
    void ring(Clock& clock) {
        value_.fetch_add(1);
        if (sleepers_.load() != 0) {
            clock.wakeAll(value_);
        }
    }

  private:
    std::atomic<std::uint32_t> value_{0};
    std::atomic<std::uint32_t> sleepers_{0};
};

}  // namespace tw
