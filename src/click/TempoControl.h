// TempoControl: what the instruction loop may do to the beat; called from the main thread.
#pragma once

#include <cstdint>

namespace tw::click {

class TempoControl {
  public:
    virtual ~TempoControl() = default;
    // Beats per minute; tempos the beat cannot keep are ignored.
    virtual void setTempo(std::int64_t tempo) = 0;
    virtual void stop() = 0;
};

}  // namespace tw::click
