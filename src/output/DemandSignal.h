// DemandSignal: wakes one of the output's threads when something may want it (a player wanting
// PCM, a player starting); any thread.
#pragma once

#include <condition_variable>
#include <mutex>

namespace tw::output {

class DemandSignal {
  public:
    void raise();
    // The waiting thread: blocks until raised (and takes the raise) or stopped; false once
    // stopped.
    bool wait();
    // The waiting thread: forgets a raise it has seen to already, before it looks again.
    void clear();
    void stop();
    // Whether a raise waits for the waiting thread to take it.
    bool raised() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool raised_ = false;
    bool stopped_ = false;
};

}  // namespace tw::output
