// LibraryCalls: a thread of its own for the sound library's calls that may wait on a sound server
// for as long as it does not answer (opening a device, closing one), so that whoever hands them
// over waits with a bound of its own, and the output can end while one is held. One thread
// hands calls over and asks after them (the output's device thread); they run in that order.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/Clock.h"
#include "core/Threads.h"
#include "core/WakeWord.h"

namespace tw::output {

class LibraryCalls {
  public:
    using Ticket = std::uint64_t;

    // `returned` is rung each time a call has returned. `clock` and `returned` must outlive the
    // calls, except one still held in the library when this object goes (see below).
    LibraryCalls(Clock& clock, Threads& threads, WakeWord& returned);
    // Ends the thread; calls handed over and not yet begun are not made. A call still held in
    // the library is not waited for: its thread is let go and ends once it returns, touching
    // neither the clock nor the word.
    ~LibraryCalls();
    LibraryCalls(const LibraryCalls&) = delete;
    LibraryCalls& operator=(const LibraryCalls&) = delete;

    // The call owns what it works on, since it may outlive the caller.
    Ticket hand(std::function<void()> call);
    // Whether the call of `ticket`, and every call before it, has returned.
    bool returned(Ticket ticket) const;

  private:
    struct Shared {
        explicit Shared(Clock& time, WakeWord& word) : clock(time), returned(word) {}
        Clock& clock;
        WakeWord& returned;
        mutable std::mutex mutex;
        std::deque<std::function<void()>> queue;
        bool running = false;
        Ticket done = 0;
        bool quitting = false;
        bool letGo = false;
        WakeWord work;
    };
    static void run(const std::shared_ptr<Shared>& shared);

    const std::shared_ptr<Shared> shared_;
    Ticket handed_ = 0;
    std::thread thread_;
};

}  // namespace tw::output
