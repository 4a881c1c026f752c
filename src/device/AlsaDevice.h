// AlsaDevice: the sound card (or sound server) as a PcmDevice over libasound, and how it is
// chosen; open() on the thread that brings the sound up, the rest on the mixer thread.
//
// How a stream starts, route by route. Its start threshold is its whole buffer, so a card starts
// with a buffer to play; the library starts it once that much is written. ALSA's pulse plugin
// hands the threshold to its server as the prebuffer, and caps its room while running a frame
// short of the server's target length; should a plugin keep a prepared stream's room short of
// the threshold, the stream would never start by itself, so one that is full and has not
// started is started here outright (seen in a run: PulseAudio 16 took the whole buffer and
// started at the threshold). A sound server
// with nothing to play may come round to a new stream late: PulseAudio's null sink renders up
// to two seconds ahead while nobody asks it for low latency, and a stream that joins it is taken
// from only when its timer comes round. PipeWire's own plugin starts at the threshold and then
// takes a graph cycle at a time, its writes held for a cycle each. So a new stream is given
// longer than a flowing one before it counts as lost.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/Clock.h"
#include "core/Result.h"
#include "device/PcmCalls.h"
#include "device/PcmDevice.h"

struct _snd_pcm;

namespace tw::device {

struct Geometry {
    unsigned rate = 0;
    std::size_t bufferFrames = 0;
    std::size_t periodFrames = 0;
    std::size_t primeFrames = 0;
};

class AlsaDevice final : public PcmDevice {
  public:
    // Opens the named PCM for playback in `mode` (snd_pcm_open's flags) and returns what
    // snd_pcm_open returns; the system's devices unless a test stands in for them.
    using Opener = std::function<int(_snd_pcm** pcm, const std::string& name, int mode)>;
    static int openSystemPcm(_snd_pcm** pcm, const std::string& name, int mode);

    // Tries "default", "plug:default", then every playback device ALSA lists, and keeps the first
    // that opens and takes our set-up; fails naming each one tried and why. A device that another
    // program holds is skipped at once, not waited for. The library's own messages go nowhere;
    // what a plugin writes to descriptor 2 itself is the process's to silence. `clock` bounds
    // the writes and must outlive the device.
    // With DeviceSearch::defaultOnly, "default" alone is tried.
    static Result<std::unique_ptr<AlsaDevice>> open(unsigned rate, std::size_t bufferFrames,
                                                    const Clock& clock,
                                                    DeviceSearch search = DeviceSearch::everyDevice,
                                                    const Opener& opener = &openSystemPcm);

    // A device over calls already set up with `geometry`; what open() makes, and what the
    // device's tests make over scripted calls.
    AlsaDevice(std::string name, std::unique_ptr<PcmCalls> calls, const Geometry& geometry,
               const Clock& clock);

    Result<Written, DeviceLoss> write(std::span<const float> samples) override;
    std::optional<Status> status() override { return calls_->status(); }
    Result<void, DeviceLoss> rest() override;
    Result<void, DeviceLoss> wake() override;
    std::size_t periodFrames() const override { return geometry_.periodFrames; }
    std::size_t bufferFrames() const override { return geometry_.bufferFrames; }
    std::size_t primeFrames() const override { return geometry_.primeFrames; }
    unsigned rate() const override { return geometry_.rate; }
    const std::string& name() const override { return name_; }

    // A stream that plays takes a period within a period's time; one that took nothing for
    // this long past its buffer's own length is lost. Well past any graph cycle a desktop's
    // sound server runs (4096 frames at 48 kHz: 85 ms, the room updated once a cycle) and any
    // hold-off a busy machine gives it (tens of ms).
    static constexpr std::chrono::milliseconds stallMargin{500};
    // A stream just started, which has not yet taken a period past its prime, may be held for
    // this long before it is lost: a sound server whose sink nobody asked for low latency has
    // rendered up to 2 s ahead (PulseAudio's null sink, and the pulse plugin on it), and takes
    // from a stream that joins only once its timer comes round.
    static constexpr std::chrono::milliseconds startHold{3000};
    // A stream that runs dry again at once after each restart, this many times without taking a
    // frame in between, is lost: its restart says yes and changes nothing.
    static constexpr unsigned mostRestarts = 3;
    // Wakes from the device's poll that find no room, in a row, before the write stops trusting
    // the poll and rests a period between tries.
    static constexpr unsigned mostFruitlessWakes = 4;

  private:
    static Result<std::unique_ptr<AlsaDevice>> openOne(const std::string& name, unsigned rate,
                                                       std::size_t bufferFrames, const Clock& clock,
                                                       const Opener& opener);

    std::string name_;
    std::unique_ptr<PcmCalls> calls_;
    Geometry geometry_;
    const Clock& clock_;
    // The stream has taken a period past its prime since it was started.
    bool flowing() const;
    // How long the stream may take nothing before it is lost, as far as it has come.
    std::chrono::nanoseconds holdBound() const;

    std::chrono::nanoseconds stallBound_;
    std::chrono::milliseconds period_;
    // The mixer's: frames the stream took since it was last prepared.
    std::size_t takenSinceStart_ = 0;
};

}  // namespace tw::device
