#include "output/LibraryCalls.h"

#include <utility>

namespace tw::output {

LibraryCalls::LibraryCalls(Clock& clock, Threads& threads, WakeWord& returned)
    : shared_(std::make_shared<Shared>(clock, returned)),
      thread_(threads.start("tw-pcm-calls", Threads::Schedule::normal,
                            [shared = shared_] { run(shared); })) {}

LibraryCalls::~LibraryCalls() {
    // Calls not yet begun are not made: nothing waits for them now. They go here, outside the
    // lock, with what they own.
    std::deque<std::function<void()>> unmade;
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->quitting = true;
        if (shared_->running) {
            // Held in the library (a sound server frozen): nothing here waits for it. The
            // thread is in the call, not asleep on the clock, and after it looks only at
            // what it shares.
            shared_->letGo = true;
            thread_.detach();
            return;
        }
        unmade.swap(shared_->queue);
    }
    shared_->work.ring(shared_->clock);
    thread_.join();
}

LibraryCalls::Ticket LibraryCalls::hand(std::function<void()> call) {
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->queue.push_back(std::move(call));
    }
    shared_->work.ring(shared_->clock);
    return ++handed_;
}

bool LibraryCalls::returned(Ticket ticket) const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->done >= ticket;
}

void LibraryCalls::run(const std::shared_ptr<Shared>& shared) {
    for (;;) {
        std::function<void()> call;
        std::uint32_t seen = 0;
        {
            const std::lock_guard lock(shared->mutex);
            seen = shared->work.seen();
            if (!shared->queue.empty()) {
                call = std::move(shared->queue.front());
                shared->queue.pop_front();
                shared->running = true;
            } else if (shared->quitting) {
                return;
            }
        }
        if (!call) {
            shared->work.sleep(shared->clock, seen);
            continue;
        }
        call();
        // What the call owned goes before it counts as returned, so a device it closed is
        // closed by then.
        call = nullptr;
        const std::lock_guard lock(shared->mutex);
        shared->running = false;
        ++shared->done;
        if (shared->letGo) {
            return;
        }
        // Under the lock, so that the owner, once it has seen nothing under way, knows the word
        // is no longer touched.
        shared->returned.ring(shared->clock);
    }
}

}  // namespace tw::output
