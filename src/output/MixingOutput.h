// MixingOutput: the AudioOutput over any PcmDevice, with its refill and mixer threads; any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/Clock.h"
#include "core/Threads.h"

#include "device/PcmDevice.h"
#include "output/AudioOutput.h"
#include "output/DemandSignal.h"
#include "output/OutputPlayer.h"

namespace tw::output {

class MixingOutput final : public AudioOutput {
  public:
    using TimePoint = tw::TimePoint;

    // Starts mixing onto `device` at once, on threads of `threads`; `clock`, whose time players
    // are told to start at, must outlive the output.
    MixingOutput(std::unique_ptr<device::PcmDevice> device, const Clock& clock, Threads& threads);
    ~MixingOutput() override;
    MixingOutput(const MixingOutput&) = delete;
    MixingOutput& operator=(const MixingOutput&) = delete;

    void waitReady() override;
    std::shared_ptr<Player> createPlayer(PcmSource& source) override;
    std::chrono::nanoseconds lead() const override;
    void expectPlays(bool coming) override;

    // How long the output streams silence, with nothing playing or expected, before it rests.
    static constexpr std::chrono::seconds restAfter{2};

  private:
    // Mixer thread: takes how far ahead of now the period just mixed will be heard.
    void measureLead(std::chrono::nanoseconds ahead);

    void runRefill();
    void runMixer();
    // Mixer thread: stops the device until a player starts or plays are expected; false when
    // the device failed on the way.
    bool rest();
    bool anyPlayerBusy();
    void stopForGood();

    const std::unique_ptr<device::PcmDevice> device_;
    const Clock& clock_;
    const std::chrono::nanoseconds periodTime_;
    // The least lead handed out: the device's whole buffer and two periods. A fresh stream's
    // measure is short until its queue has filled, and a beat source that asked then would hand
    // its first tick over too late; a lead longer than needed costs nothing.
    const std::chrono::nanoseconds leadFloor_;
    std::atomic<std::chrono::nanoseconds::rep> leadNanos_;
    // The mixer's last few seconds of `ahead`, newest at aheadsNext_.
    std::array<std::chrono::nanoseconds, 128> aheads_{};
    std::size_t aheadsNext_ = 0;
    const std::shared_ptr<DemandSignal> demand_ = std::make_shared<DemandSignal>();
    const std::shared_ptr<DemandSignal> started_ = std::make_shared<DemandSignal>();
    std::atomic<bool> expecting_{false};

    std::mutex playersMutex_;
    std::vector<std::shared_ptr<OutputPlayer>> players_;
    bool deviceLost_ = false;

    std::atomic<bool> quitting_{false};
    // Last, so the threads start once everything they use exists.
    std::thread refillThread_;
    std::thread mixerThread_;
};

}  // namespace tw::output
