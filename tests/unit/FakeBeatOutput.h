// FakeBeatOutput: a sound output of a fixed lead that keeps what it was told; any thread.
#pragma once

#include <atomic>
#include <chrono>

#include "click/BeatOutput.h"

namespace tw::testing {

class FakeBeatOutput final : public click::BeatOutput {
  public:
    explicit FakeBeatOutput(std::chrono::nanoseconds lead = {}) : lead_(lead.count()) {}

    std::chrono::nanoseconds lead() const override { return std::chrono::nanoseconds(lead_); }
    void beatsComing(bool coming) override { coming_ = coming; }

    void setLead(std::chrono::nanoseconds lead) { lead_ = lead.count(); }
    bool coming() const { return coming_; }

  private:
    std::atomic<std::chrono::nanoseconds::rep> lead_;
    std::atomic<bool> coming_{false};
};

}  // namespace tw::testing
