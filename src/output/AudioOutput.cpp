#include "output/AudioOutput.h"

#include <chrono>
#include <string>
#include <utility>

#include "output/MixingOutput.h"

namespace tw::output {

namespace {

// Two periods of about 23 ms: short enough for a prompt start, long enough not to underrun.
constexpr std::size_t defaultBufferFrames = 2048;

// A device that regrows twice for a long graph cycle is warm within about a second.
constexpr std::chrono::milliseconds warmUpBound{1500};

}  // namespace

Result<std::unique_ptr<AudioOutput>> AudioOutput::create(const OutputSettings& settings,
                                                         const DeviceOpener& openDevice,
                                                         Clock& clock, Threads& threads,
                                                         DeviceEvents& events) {
    if (settings.format.channels != device::outputChannels) {
        return fail("the output plays stereo only, not " +
                    std::to_string(settings.format.channels) + " channels");
    }
    const std::size_t bufferFrames =
        settings.bufferFrames != 0 ? settings.bufferFrames : defaultBufferFrames;
    auto device = openDevice(settings.format.rate, bufferFrames, device::DeviceSearch::everyDevice);
    if (!device) {
        return fail(device.error().text);
    }
    // The device opened at once, before any other thread runs; a lost one is opened anew alike.
    auto reopen = [openDevice, rate = settings.format.rate](std::size_t frames,
                                                            device::DeviceSearch search) {
        return openDevice(rate, frames, search);
    };
    auto mixing =
        std::make_unique<MixingOutput>(std::move(device).value(), bufferFrames, std::move(reopen),
                                       settings.format, clock, threads, events);
    // Ready once the device has shown what it needs, so that a tempo that comes with the welcome
    // has its first beat heard; a sound server that holds a new stream back does not hold the
    // client up for longer than this.
    mixing->awaitWarm(clock.now() + warmUpBound);
    std::unique_ptr<AudioOutput> output = std::move(mixing);
    return output;
}

}  // namespace tw::output
