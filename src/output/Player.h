// Player: one sound of an AudioOutput, played from its source; synchronized inside, any thread.
#pragma once

#include "core/Clock.h"
#include "core/Result.h"

namespace tw::output {

class Player {
  public:
    using TimePoint = tw::TimePoint;

    virtual ~Player() = default;

    // Starts the sound so that its first frame is heard at `at`, to the sample. A moment nearer
    // than the output's lead can no longer be met: the sound then starts at the first frame not
    // yet written. Does nothing while playing or once closed.
    virtual void play(TimePoint at) = 0;

    // True from play until every byte of the source has been mixed out, or until closed. While
    // the output has no sound device the sound plays out unheard, in its own time.
    virtual bool isPlaying() const = 0;

    // Blocks until isPlaying() is false.
    virtual void waitUntilPlayedOut() const = 0;

    // Drops what the player holds and rewinds its source; a playing player goes on from the
    // start. Once the player is closed it fails and does nothing.
    virtual Result<void> rewind() = 0;

    // Leaves the mix for good; returns the source read error that stopped the player, if any.
    // Closing again returns the same.
    virtual Result<void> close() = 0;
};

}  // namespace tw::output
