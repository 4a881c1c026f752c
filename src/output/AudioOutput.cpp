#include "output/AudioOutput.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/WakeWord.h"
#include "output/LibraryCalls.h"
#include "output/MixingOutput.h"

namespace tw::output {

namespace {

// Two periods of about 23 ms: short enough for a prompt start, long enough not to underrun.
constexpr std::size_t defaultBufferFrames = 2048;

// A device that regrows twice for a long graph cycle is warm within about a second.
constexpr std::chrono::milliseconds warmUpBound{1500};

// The first open waits longer than a lost device's (MixingOutput::answerWithin): it ends the
// client when it fails, and a desktop's sound server may be starting still.
constexpr std::chrono::seconds startAnswerWithin{5};

// The first open, as every later one, on a thread of the library's calls: the pulse plugin's
// waits for a frozen sound server for as long as it is frozen, and the client would hang with
// nothing said, its server's connection unread. Past the bound the call is let go.
Result<std::unique_ptr<device::PcmDevice>> openAtStart(const AudioOutput::DeviceOpener& openDevice,
                                                       unsigned rate, std::size_t bufferFrames,
                                                       Clock& clock, Threads& threads) {
    // What the call owns, since it may outlive this frame.
    auto opening = std::make_shared<Result<std::unique_ptr<device::PcmDevice>>>(fail(""));
    WakeWord returned;
    LibraryCalls calls(clock, threads, returned);
    const auto ticket = calls.hand([opening, openDevice, rate, bufferFrames] {
        *opening = openDevice(rate, bufferFrames, device::DeviceSearch::everyDevice);
    });
    const TimePoint deadline = clock.now() + startAnswerWithin;
    for (;;) {
        const std::uint32_t seen = returned.seen();
        if (calls.returned(ticket)) {
            return std::move(*opening);
        }
        if (clock.now() >= deadline) {
            return fail("the sound device does not answer");
        }
        returned.sleep(clock, seen, deadline);
    }
}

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
    auto device = openAtStart(openDevice, settings.format.rate, bufferFrames, clock, threads);
    if (!device) {
        return fail(device.error().text);
    }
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
