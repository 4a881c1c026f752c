// MixingOutput: the AudioOutput over any PcmDevice, with its refill and mixer threads; any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/AudioOutput.h"
#include "audio/DemandSignal.h"
#include "audio/OutputPlayer.h"
#include "audio/PcmDevice.h"

namespace tw::audio {

class MixingOutput final : public AudioOutput {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    // Called by the mixer thread only.
    using Clock = std::function<TimePoint()>;

    // Starts mixing onto `device` at once; `clock` must read the time players are told to start.
    MixingOutput(std::unique_ptr<PcmDevice> device, Clock clock);
    ~MixingOutput() override;
    MixingOutput(const MixingOutput&) = delete;
    MixingOutput& operator=(const MixingOutput&) = delete;

    void waitReady() override;
    std::shared_ptr<Player> createPlayer(PcmSource& source) override;

    // The one constant time from a player's start moment to its first frame being heard.
    std::chrono::nanoseconds latency() const { return latency_; }

  private:
    void runRefill();
    void runMixer();
    void stopForGood();

    const std::unique_ptr<PcmDevice> device_;
    const Clock clock_;
    const std::chrono::nanoseconds latency_;
    const std::shared_ptr<DemandSignal> demand_ = std::make_shared<DemandSignal>();

    std::mutex playersMutex_;
    std::vector<std::shared_ptr<OutputPlayer>> players_;
    bool deviceLost_ = false;

    std::atomic<bool> quitting_{false};
    // Last, so the threads start once everything they use exists.
    std::thread refillThread_;
    std::thread mixerThread_;
};

}  // namespace tw::audio
