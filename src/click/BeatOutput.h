// BeatOutput: what the beat source asks of the sound output; lead() from the metronome's timer,
// beatsComing() from the thread that sets the tempo.
#pragma once

#include <chrono>

namespace tw::click {

class BeatOutput {
  public:
    virtual ~BeatOutput() = default;

    // How long before a beat's due time its tick must reach the click task for the click to be
    // heard at that time: the output's latency as measured now, with a margin.
    virtual std::chrono::nanoseconds lead() const = 0;

    // Beats are coming (a tempo is in force) or not (stopped): an output may rest while none are.
    virtual void beatsComing(bool coming) = 0;
};

}  // namespace tw::click
