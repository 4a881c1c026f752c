/*
 * The mutex-guarded flag keeps a raise that comes before the wait; several raises merge into one
 * wake.
 */
#include "output/DemandSignal.h"

namespace tw::output {

void DemandSignal::raise() {
    {
        std::lock_guard lock(mutex_);
        raised_ = true;
    }
    changed_.notify_one();
}

bool DemandSignal::wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return raised_ || stopped_; });
    raised_ = false;
    // A stop wins over a pending raise, and stopped_ is never reset, so later waits return false
    // at once.
    return !stopped_;
}

void DemandSignal::clear() {
    std::lock_guard lock(mutex_);
    raised_ = false;
}

void DemandSignal::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    changed_.notify_all();
}

bool DemandSignal::raised() const {
    std::lock_guard lock(mutex_);
    return raised_;
}

}  // namespace tw::output
