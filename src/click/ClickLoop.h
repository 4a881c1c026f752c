// clickLoop: plays the click from its start on every tick; the click thread's whole life.
#pragma once

#include "audio/Player.h"
#include "click/Metronome.h"

namespace tw::click {

[[noreturn]] void clickLoop(Metronome& metronome, audio::Player& player);

}  // namespace tw::click
