// RealtimeKit: real time for this process's threads from rtkit, the desktop's broker of it on the
// system bus, where the process may not take it itself; any thread may ask.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>

#include "core/Clock.h"
#include "core/RealTimeGrant.h"

namespace tw::realtime {

class RealtimeKit final : public RealTimeGrant {
  public:
    // The longest one request may take, from connecting to the bus to the broker's answer. The
    // broker answers in milliseconds; a bus that does not answer must hold the thread that asks
    // (the mixer, about to start) no longer than this, once.
    static constexpr std::chrono::milliseconds answerWithin{500};

    explicit RealtimeKit(Clock& clock) : clock_(clock) {}

    // Each request on a connection of its own, so that threads asking at once share nothing but
    // what was learnt of the broker's absence. Before asking, the process's limit on real-time
    // processor time is brought within what the broker requires.
    int grant(pid_t thread, int priority) override;

  private:
    Clock& clock_;
    // Set once the bus or the broker was found missing or mute: later requests are not made.
    std::atomic<bool> absent_{false};
};

}  // namespace tw::realtime
