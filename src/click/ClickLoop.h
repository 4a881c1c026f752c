// clickLoop: plays the click from its start on every tick; the click thread's whole life.
#pragma once

#include "click/Metronome.h"
#include "output/Player.h"

namespace tw::click {

[[noreturn]] void clickLoop(Metronome& metronome, output::Player& player);

}  // namespace tw::click
