// DemandSignal: wakes the output's refill thread when some player may want PCM; any thread.
#pragma once

#include <condition_variable>
#include <mutex>

namespace tw::audio {

class DemandSignal {
  public:
    void raise();
    // Refill thread: blocks until raised (and takes the raise) or stopped; false once stopped.
    bool wait();
    void stop();
    // Whether a raise waits for the refill thread to take it.
    bool raised() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool raised_ = false;
    bool stopped_ = false;
};

}  // namespace tw::audio
