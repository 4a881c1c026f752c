#include "click/ClickLoop.h"

namespace tw::click {

void clickLoop(Metronome& metronome, output::Player& player) {
    for (;;) {
        const Tick tick = metronome.waitTick();
        player.play(tick.gridTime);
        player.waitUntilPlayedOut();
        // A failed rewind shows as a failed read on the next click, which the player reports;
        // a player stopped for good refuses it, at no cost.
        (void)player.rewind();
    }
}

}  // namespace tw::click
