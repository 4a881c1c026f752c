#include "output/AudioOutput.h"

#include <string>
#include <utility>

#include "output/MixingOutput.h"

namespace tw::output {

namespace {

// Two periods of about 23 ms: short enough for a prompt start, long enough not to underrun.
constexpr std::size_t defaultBufferFrames = 2048;

}  // namespace

Result<std::unique_ptr<AudioOutput>> AudioOutput::create(const OutputSettings& settings,
                                                         const DeviceOpener& openDevice,
                                                         const Clock& clock, Threads& threads) {
    if (settings.format.channels != device::outputChannels) {
        return fail("the output plays stereo only, not " +
                    std::to_string(settings.format.channels) + " channels");
    }
    auto device =
        openDevice(settings.format.rate,
                   settings.bufferFrames != 0 ? settings.bufferFrames : defaultBufferFrames);
    if (!device) {
        return fail(device.error().text);
    }
    std::unique_ptr<AudioOutput> output =
        std::make_unique<MixingOutput>(std::move(device).value(), clock, threads);
    return output;
}

}  // namespace tw::output
