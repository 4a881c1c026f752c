#include "device/AlsaDevice.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tw::device {

namespace {

// The library's own messages would reach the console between ours.
void ignoreDiagnostics(const char*, int, const char*, int, const char*, ...) {}

struct FreeHint {
    void operator()(char* text) const { std::free(text); }
};
using HintText = std::unique_ptr<char, FreeHint>;

struct FreeHwParams {
    void operator()(snd_pcm_hw_params_t* params) const { snd_pcm_hw_params_free(params); }
};

// Some plugins' own libraries (JACK's) write to standard error themselves while failing to open,
// past the library's handler; while the listed devices are tried it points at /dev/null.
class QuietStandardError {
  public:
    QuietStandardError() : saved_(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)) {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0) {
            dup2(null, STDERR_FILENO);
        }
        if (null >= 0) {
            ::close(null);
        }
    }
    ~QuietStandardError() {
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            ::close(saved_);
        }
    }
    QuietStandardError(const QuietStandardError&) = delete;
    QuietStandardError& operator=(const QuietStandardError&) = delete;

  private:
    int saved_;
};

// In the order ALSA lists them: the playback devices other than the ones tried first anyway.
std::vector<std::string> listedPlaybackDevices() {
    std::vector<std::string> names;
    void** hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) < 0 || hints == nullptr) {
        return names;
    }
    for (void** hint = hints; *hint != nullptr; ++hint) {
        const HintText name(snd_device_name_get_hint(*hint, "NAME"));
        const HintText ioid(snd_device_name_get_hint(*hint, "IOID"));
        if (!name || (ioid && std::string(ioid.get()) == "Input")) {
            continue;
        }
        std::string text(name.get());
        if (text != "null" && text != "default") {
            names.push_back(std::move(text));
        }
    }
    snd_device_name_free_hint(hints);
    return names;
}

}  // namespace

void AlsaDevice::Closer::operator()(_snd_pcm* pcm) const {
    snd_pcm_close(pcm);
}

AlsaDevice::AlsaDevice(Opened, std::string name, Handle pcm, unsigned rate,
                       std::size_t bufferFrames, std::size_t periodFrames)
    : name_(std::move(name)),
      pcm_(std::move(pcm)),
      rate_(rate),
      bufferFrames_(bufferFrames),
      periodFrames_(periodFrames) {}

int AlsaDevice::openSystemPcm(_snd_pcm** pcm, const std::string& name, int mode) {
    return snd_pcm_open(pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, mode);
}

Result<std::unique_ptr<AlsaDevice>> AlsaDevice::open(unsigned rate, std::size_t bufferFrames,
                                                     const Opener& opener) {
    snd_lib_error_set_handler(&ignoreDiagnostics);
    std::string tried;
    auto attempt = [&](const std::string& name) {
        auto device = openOne(name, rate, bufferFrames, opener);
        if (!device) {
            tried += (tried.empty() ? "" : "; ") + name + ": " + device.error().text;
        }
        return device;
    };
    for (const char* name : {"default", "plug:default"}) {
        if (auto device = attempt(name)) {
            return device;
        }
    }
    const QuietStandardError quiet;
    for (const auto& name : listedPlaybackDevices()) {
        if (auto device = attempt(name)) {
            return device;
        }
    }
    return fail("no usable sound device (" + tried + ")");
}

Result<std::unique_ptr<AlsaDevice>> AlsaDevice::openOne(const std::string& name, unsigned rate,
                                                        std::size_t bufferFrames,
                                                        const Opener& opener) {
    snd_pcm_t* opened = nullptr;
    // A card that another program holds keeps a blocking open waiting for as long as it is held;
    // a non-blocking one says at once that it is busy, and the next candidate is tried.
    if (const int err = opener(&opened, name, SND_PCM_NONBLOCK); err < 0) {
        return fail(snd_strerror(err));
    }
    Handle pcm(opened);
    // The writes block: the device's pace is what paces the mixer.
    if (const int err = snd_pcm_nonblock(pcm.get(), 0); err < 0) {
        return fail(std::string("cannot make its writes blocking: ") + snd_strerror(err));
    }

    snd_pcm_hw_params_t* allocated = nullptr;
    if (const int err = snd_pcm_hw_params_malloc(&allocated); err < 0) {
        return fail(std::string("cannot allocate parameters: ") + snd_strerror(err));
    }
    const std::unique_ptr<snd_pcm_hw_params_t, FreeHwParams> owned(allocated);
    snd_pcm_t* const p = pcm.get();
    snd_pcm_hw_params_t* const hw = owned.get();
    unsigned grantedRate = rate;
    auto buffer = static_cast<snd_pcm_uframes_t>(bufferFrames);
    auto period = static_cast<snd_pcm_uframes_t>(bufferFrames / 2);
    int dir = 0;
    const std::pair<const char*, std::function<int()>> steps[] = {
        {"read its parameters", [&] { return snd_pcm_hw_params_any(p, hw); }},
        {"allow resampling", [&] { return snd_pcm_hw_params_set_rate_resample(p, hw, 1); }},
        {"set interleaved access",
         [&] { return snd_pcm_hw_params_set_access(p, hw, SND_PCM_ACCESS_RW_INTERLEAVED); }},
        {"set float samples",
         [&] { return snd_pcm_hw_params_set_format(p, hw, SND_PCM_FORMAT_FLOAT_LE); }},
        {"set stereo", [&] { return snd_pcm_hw_params_set_channels(p, hw, outputChannels); }},
        {"set the rate",
         [&] { return snd_pcm_hw_params_set_rate_near(p, hw, &grantedRate, nullptr); }},
        {"set the buffer size",
         [&] { return snd_pcm_hw_params_set_buffer_size_near(p, hw, &buffer); }},
        {"set the period size",
         [&] { return snd_pcm_hw_params_set_period_size_near(p, hw, &period, &dir); }},
        {"apply the parameters", [&] { return snd_pcm_hw_params(p, hw); }},
        {"read the buffer size", [&] { return snd_pcm_hw_params_get_buffer_size(hw, &buffer); }},
        {"read the period size",
         [&] { return snd_pcm_hw_params_get_period_size(hw, &period, &dir); }},
    };
    for (const auto& [what, step] : steps) {
        if (const int err = step(); err < 0) {
            return fail(std::string("cannot ") + what + ": " + snd_strerror(err));
        }
    }
    // Players' PCM is at the requested rate; any other would change the pitch and the beat.
    if (grantedRate != rate) {
        return fail("plays at " + std::to_string(grantedRate) + " Hz, not " + std::to_string(rate));
    }
    if (period == 0 || buffer < period) {
        return fail("granted an unusable period of " + std::to_string(period) + " frames");
    }
    return std::make_unique<AlsaDevice>(Opened{}, name, std::move(pcm), rate, buffer, period);
}

Result<PcmDevice::Written> AlsaDevice::write(std::span<const float> samples) {
    Written outcome;
    const float* next = samples.data();
    auto left = static_cast<snd_pcm_uframes_t>(samples.size() / outputChannels);
    while (left > 0) {
        const snd_pcm_sframes_t written = snd_pcm_writei(pcm_.get(), next, left);
        if (written < 0) {
            // Recovered without a word on the console; the caller hears of it from the outcome.
            if (const int err = snd_pcm_recover(pcm_.get(), static_cast<int>(written), 1);
                err < 0) {
                return fail(std::string("the sound device failed: ") + snd_strerror(err));
            }
            // Run dry (EPIPE) or suspended (ESTRPIPE): either way the stream started afresh.
            if (written == -EPIPE || written == -ESTRPIPE) {
                ++outcome.underruns;
            }
            continue;
        }
        if (written == 0) {
            // A blocking write that took nothing: wait for room instead of asking again at once.
            snd_pcm_wait(pcm_.get(), 1000);
            continue;
        }
        const auto frames = static_cast<snd_pcm_uframes_t>(written);
        next += frames * outputChannels;
        left -= frames;
    }
    return outcome;
}

Result<void> AlsaDevice::rest() {
    if (const int err = snd_pcm_drop(pcm_.get()); err < 0) {
        return fail(std::string("the sound device would not stop: ") + snd_strerror(err));
    }
    return {};
}

Result<void> AlsaDevice::wake() {
    if (const int err = snd_pcm_prepare(pcm_.get()); err < 0) {
        return fail(std::string("the sound device would not start again: ") + snd_strerror(err));
    }
    return {};
}

std::optional<long> AlsaDevice::delayFrames() {
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_delay(pcm_.get(), &delay) < 0) {
        return std::nullopt;
    }
    return delay;
}

}  // namespace tw::device
