// AlsaDevice: the sound card (or sound server) as a PcmDevice over libasound; mixer thread once
// open.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/Result.h"
#include "device/PcmDevice.h"

struct _snd_pcm;

namespace tw::device {

class AlsaDevice final : public PcmDevice {
  public:
    // Opens the named PCM for playback in `mode` (snd_pcm_open's flags) and returns what
    // snd_pcm_open returns; the system's devices unless a test stands in for them.
    using Opener = std::function<int(_snd_pcm** pcm, const std::string& name, int mode)>;
    static int openSystemPcm(_snd_pcm** pcm, const std::string& name, int mode);

    // Tries "default", "plug:default", then every playback device ALSA lists, and keeps the first
    // that opens and takes our set-up; fails naming each one tried and why. A device that another
    // program holds is skipped at once, not waited for.
    static Result<std::unique_ptr<AlsaDevice>> open(unsigned rate, std::size_t bufferFrames,
                                                    const Opener& opener = &openSystemPcm);

    Result<Written> write(std::span<const float> samples) override;
    std::optional<long> delayFrames() override;
    Result<void> rest() override;
    Result<void> wake() override;
    std::size_t periodFrames() const override { return periodFrames_; }
    std::size_t bufferFrames() const override { return bufferFrames_; }
    unsigned rate() const override { return rate_; }

    const std::string& name() const { return name_; }

  private:
    struct Closer {
        void operator()(_snd_pcm* pcm) const;
    };
    using Handle = std::unique_ptr<_snd_pcm, Closer>;
    // Only open() makes devices, yet make_unique needs a public constructor.
    struct Opened {
        explicit Opened() = default;
    };

  public:
    AlsaDevice(Opened, std::string name, Handle pcm, unsigned rate, std::size_t bufferFrames,
               std::size_t periodFrames);

  private:
    static Result<std::unique_ptr<AlsaDevice>> openOne(const std::string& name, unsigned rate,
                                                       std::size_t bufferFrames,
                                                       const Opener& opener);

    std::string name_;
    Handle pcm_;
    unsigned rate_;
    std::size_t bufferFrames_;
    std::size_t periodFrames_;
};

}  // namespace tw::device
