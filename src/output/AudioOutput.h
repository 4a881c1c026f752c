// AudioOutput: mixes the players' PCM onto the sound device in real time, and keeps a device open
// for as long as it lives; any thread may call it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/Clock.h"
#include "core/PcmFormat.h"
#include "core/PcmSource.h"
#include "core/Result.h"
#include "core/Threads.h"
#include "device/PcmDevice.h"
#include "output/Player.h"

namespace tw::output {

struct OutputSettings {
    // What every player's source must give: the click's decoder is asked for this.
    PcmFormat format{44100, 2};
    // 0 leaves the buffering to the output's own default.
    std::size_t bufferFrames = 0;
};

// What the output tells whoever assembles it about its sound device, on the output's own device
// thread (never the mixer's): once when the device is lost, once when a device plays again.
class DeviceEvents {
  public:
    virtual ~DeviceEvents() = default;
    // `why` is the library's own word for the failure.
    virtual void soundLost(const std::string& why) = 0;
    virtual void soundBack(const std::string& device) = 0;
};

class AudioOutput {
  public:
    // Opens a sound device at a rate, asking for a buffer of so many frames, searching so far.
    using DeviceOpener = std::function<Result<std::unique_ptr<device::PcmDevice>>(
        unsigned rate, std::size_t bufferFrames, device::DeviceSearch search)>;

    // Opens and sets up the sound device through `openDevice` and plays on `clock`'s time, on
    // threads of `threads`; whoever assembles the program chooses them and `events`, which
    // all must outlive the output. Fails when no device can be used, or none answers within a
    // few seconds (a frozen sound server). A device lost later is opened anew through
    // `openDevice`, again and again until one plays.
    static Result<std::unique_ptr<AudioOutput>> create(const OutputSettings& settings,
                                                       const DeviceOpener& openDevice, Clock& clock,
                                                       Threads& threads, DeviceEvents& events);

    virtual ~AudioOutput() = default;

    // A paused player over `source`, which must outlive it and give PCM in the settings' format;
    // its read-ahead fills in the background.
    virtual std::shared_ptr<Player> createPlayer(PcmSource& source) = 0;

    // How long before a sound's start moment its play must come for the moment to be met: the
    // time from a play to the sound of the first frame it can still reach, as the output measures
    // it now, plus a margin for late wake-ups. Follows the device: a sound server that queues
    // more makes it longer.
    virtual std::chrono::nanoseconds lead() const = 0;

    // Plays are coming soon and often (true), or not for a while (false). While none are
    // expected and no player plays, the output rests its device after a few seconds, so the
    // sound server may let its sink sleep and the client costs next to nothing; it streams again
    // as soon as plays are expected or a player starts.
    virtual void expectPlays(bool coming) = 0;
};

}  // namespace tw::output
