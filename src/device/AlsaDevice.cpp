#include "device/AlsaDevice.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/PcmFormat.h"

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
struct FreeSwParams {
    void operator()(snd_pcm_sw_params_t* params) const { snd_pcm_sw_params_free(params); }
};

struct ClosePcm {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, ClosePcm>;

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

TimePoint onSteadyClock(const snd_htimestamp_t& stamp) {
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
}

// The calls over a PCM of the system.
class SystemPcm final : public PcmCalls {
  public:
    explicit SystemPcm(PcmHandle pcm)
        : pcm_(std::move(pcm)), plugin_(snd_pcm_type(pcm_.get()) == SND_PCM_TYPE_IOPLUG) {}

    long writei(const float* samples, unsigned long frames) override {
        return snd_pcm_writei(pcm_.get(), samples, frames);
    }
    int wait(int timeoutMs) override { return snd_pcm_wait(pcm_.get(), timeoutMs); }
    long avail() override { return static_cast<long>(snd_pcm_avail_update(pcm_.get())); }
    int prepare() override { return snd_pcm_prepare(pcm_.get()); }
    int start() override { return snd_pcm_start(pcm_.get()); }
    PcmState state() override {
        switch (snd_pcm_state(pcm_.get())) {
            case SND_PCM_STATE_PREPARED:
                return PcmState::prepared;
            case SND_PCM_STATE_RUNNING:
                return PcmState::running;
            case SND_PCM_STATE_DISCONNECTED:
                return PcmState::disconnected;
            default:
                return PcmState::other;
        }
    }
    void pause(int timeoutMs) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    }
    int resume() override { return snd_pcm_resume(pcm_.get()); }
    int drop() override { return snd_pcm_drop(pcm_.get()); }

    std::optional<PcmDevice::Status> status() override {
        snd_pcm_status_t* raw = nullptr;
        snd_pcm_status_alloca(&raw);
        if (snd_pcm_status(pcm_.get(), raw) < 0) {
            return std::nullopt;
        }
        snd_htimestamp_t stamp{};
        snd_pcm_status_get_htstamp(raw, &stamp);
        PcmDevice::Status status;
        status.at = onSteadyClock(stamp);
        status.availFrames = static_cast<long>(snd_pcm_status_get_avail(raw));
        const snd_pcm_state_t state = snd_pcm_status_get_state(raw);
        status.running = state == SND_PCM_STATE_RUNNING;
        if (!plugin_) {
            status.delayFrames = static_cast<long>(snd_pcm_status_get_delay(raw));
            return status;
        }
        // A plugin's status stands in the buffer's fill for a delay report that failed, without
        // a word (the pulse plugin's fails for a while after each start); asked on its own, the
        // plugin says when it cannot tell. Its status stamp is the moment of the call itself, so
        // the two belong to one moment as closely as two calls can.
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_delay(pcm_.get(), &delay) == 0) {
            status.delayFrames = static_cast<long>(delay);
        }
        return status;
    }

  private:
    PcmHandle pcm_;
    bool plugin_;
};

Result<void> setUp(snd_pcm_t* pcm, unsigned rate, Geometry& granted) {
    snd_pcm_hw_params_t* allocatedHw = nullptr;
    if (const int err = snd_pcm_hw_params_malloc(&allocatedHw); err < 0) {
        return fail(std::string("cannot allocate parameters: ") + snd_strerror(err));
    }
    const std::unique_ptr<snd_pcm_hw_params_t, FreeHwParams> ownedHw(allocatedHw);
    snd_pcm_sw_params_t* allocatedSw = nullptr;
    if (const int err = snd_pcm_sw_params_malloc(&allocatedSw); err < 0) {
        return fail(std::string("cannot allocate parameters: ") + snd_strerror(err));
    }
    const std::unique_ptr<snd_pcm_sw_params_t, FreeSwParams> ownedSw(allocatedSw);
    snd_pcm_hw_params_t* const hw = ownedHw.get();
    snd_pcm_sw_params_t* const sw = ownedSw.get();
    unsigned grantedRate = rate;
    auto buffer = static_cast<snd_pcm_uframes_t>(granted.bufferFrames);
    auto period = static_cast<snd_pcm_uframes_t>(granted.bufferFrames / 2);
    int dir = 0;
    const std::pair<const char*, std::function<int()>> hardware[] = {
        {"read its parameters", [&] { return snd_pcm_hw_params_any(pcm, hw); }},
        {"allow resampling", [&] { return snd_pcm_hw_params_set_rate_resample(pcm, hw, 1); }},
        {"set interleaved access",
         [&] { return snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED); }},
        {"set float samples",
         [&] { return snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_FLOAT_LE); }},
        {"set stereo", [&] { return snd_pcm_hw_params_set_channels(pcm, hw, outputChannels); }},
        {"set the rate",
         [&] { return snd_pcm_hw_params_set_rate_near(pcm, hw, &grantedRate, nullptr); }},
        {"set the buffer size",
         [&] { return snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer); }},
        {"set the period size",
         [&] { return snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir); }},
        {"apply the parameters", [&] { return snd_pcm_hw_params(pcm, hw); }},
        {"read the buffer size", [&] { return snd_pcm_hw_params_get_buffer_size(hw, &buffer); }},
        {"read the period size",
         [&] { return snd_pcm_hw_params_get_period_size(hw, &period, &dir); }},
    };
    for (const auto& [what, step] : hardware) {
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
    // Said outright rather than left to the library's defaults: the stream starts once its whole
    // buffer is written, so it never starts with less than a buffer to play; a wait for room ends
    // once a period is free, the mixer's unit; the status carries the monotonic clock's time.
    const std::pair<const char*, std::function<int()>> software[] = {
        {"read its software parameters", [&] { return snd_pcm_sw_params_current(pcm, sw); }},
        {"set the start threshold",
         [&] { return snd_pcm_sw_params_set_start_threshold(pcm, sw, buffer); }},
        {"set the wake-up threshold",
         [&] { return snd_pcm_sw_params_set_avail_min(pcm, sw, period); }},
        {"turn time stamps on",
         [&] { return snd_pcm_sw_params_set_tstamp_mode(pcm, sw, SND_PCM_TSTAMP_ENABLE); }},
        {"stamp with the monotonic clock",
         [&] { return snd_pcm_sw_params_set_tstamp_type(pcm, sw, SND_PCM_TSTAMP_TYPE_MONOTONIC); }},
        {"apply the software parameters", [&] { return snd_pcm_sw_params(pcm, sw); }},
    };
    for (const auto& [what, step] : software) {
        if (const int err = step(); err < 0) {
            return fail(std::string("cannot ") + what + ": " + snd_strerror(err));
        }
    }
    granted = Geometry{rate, buffer, period, buffer};
    return {};
}

}  // namespace

std::string describe(const DeviceLoss& loss) {
    if (loss.error == DeviceLoss::stalled) {
        return "the sound device stopped taking sound";
    }
    return snd_strerror(loss.error);
}

AlsaDevice::AlsaDevice(std::string name, std::unique_ptr<PcmCalls> calls, const Geometry& geometry,
                       const Clock& clock)
    : name_(std::move(name)),
      calls_(std::move(calls)),
      geometry_(geometry),
      clock_(clock),
      stallBound_(durationOf(geometry.bufferFrames, geometry.rate) + stallMargin),
      period_(std::max(std::chrono::milliseconds(1),
                       std::chrono::ceil<std::chrono::milliseconds>(
                           durationOf(geometry.periodFrames, geometry.rate)))) {}

int AlsaDevice::openSystemPcm(_snd_pcm** pcm, const std::string& name, int mode) {
    return snd_pcm_open(pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, mode);
}

namespace {

// What the user reads when no device opens. "default" is where a desktop's sound goes, so its
// reason leads, with what to check; the other devices' reasons are only counted, since a dozen
// plugin names tell a user nothing more. `reasons` holds each device's reason in the order
// tried, "default" first.
std::string noDeviceText(const std::vector<std::string>& reasons) {
    if (reasons.empty()) {
        return "no sound device could be opened";
    }
    const std::string& first = reasons.front();
    std::string text = "no sound device could be opened. ";
    text += first == snd_strerror(-EBUSY)
                ? "Another program holds the sound card: close it, or play through a sound "
                  "server (PulseAudio or PipeWire)."
                : "Is a sound server (PulseAudio or PipeWire) running?";
    text += " ALSA's default device said: " + first;
    if (reasons.size() == 1) {
        return text;
    }
    std::vector<std::pair<std::string, std::size_t>> counted;
    for (auto reason = reasons.begin() + 1; reason != reasons.end(); ++reason) {
        auto same = std::find_if(counted.begin(), counted.end(),
                                 [&](const auto& entry) { return entry.first == *reason; });
        if (same == counted.end()) {
            counted.emplace_back(*reason, 1);
        } else {
            ++same->second;
        }
    }
    const std::size_t others = reasons.size() - 1;
    text += others == 1 ? "; the other device tried failed too ("
                        : "; the " + std::to_string(others) + " other devices tried failed too (";
    for (std::size_t i = 0; i < counted.size(); ++i) {
        text +=
            (i == 0 ? "" : ", ") + std::to_string(counted[i].second) + " said " + counted[i].first;
    }
    return text + ")";
}

}  // namespace

Result<std::unique_ptr<AlsaDevice>> AlsaDevice::open(unsigned rate, std::size_t bufferFrames,
                                                     const Clock& clock, DeviceSearch search,
                                                     const Opener& opener) {
    snd_lib_error_set_handler(&ignoreDiagnostics);
    std::vector<std::string> reasons;
    auto attempt = [&](const std::string& name) {
        auto device = openOne(name, rate, bufferFrames, clock, opener);
        if (!device) {
            reasons.push_back(device.error().text);
        }
        return device;
    };
    if (search == DeviceSearch::defaultOnly) {
        if (auto device = attempt("default")) {
            return device;
        }
        return fail(noDeviceText(reasons));
    }
    for (const char* name : {"default", "plug:default"}) {
        if (auto device = attempt(name)) {
            return device;
        }
    }
    for (const auto& name : listedPlaybackDevices()) {
        if (auto device = attempt(name)) {
            return device;
        }
    }
    return fail(noDeviceText(reasons));
}

Result<std::unique_ptr<AlsaDevice>> AlsaDevice::openOne(const std::string& name, unsigned rate,
                                                        std::size_t bufferFrames,
                                                        const Clock& clock, const Opener& opener) {
    snd_pcm_t* opened = nullptr;
    // Non-blocking from the open on: a card that another program holds says at once that it is
    // busy instead of keeping the open waiting, and no write can wait in the library for longer
    // than the device's own bound (a plugin whose poll is never woken would hold a blocking write
    // for ever).
    if (const int err = opener(&opened, name, SND_PCM_NONBLOCK); err < 0) {
        return fail(snd_strerror(err));
    }
    PcmHandle pcm(opened);
    Geometry granted{rate, bufferFrames, 0, 0};
    if (auto ready = setUp(pcm.get(), rate, granted); !ready) {
        return fail(ready.error().text);
    }
    return std::make_unique<AlsaDevice>(name, std::make_unique<SystemPcm>(std::move(pcm)), granted,
                                        clock);
}

Result<PcmDevice::Written, DeviceLoss> AlsaDevice::write(std::span<const float> samples) {
    Written outcome;
    outcome.flowing = flowing();
    const float* next = samples.data();
    auto left = static_cast<unsigned long>(samples.size() / outputChannels);
    // The bound runs from the last frame taken: a device that takes its frames slowly is slow,
    // one that takes none is gone.
    TimePoint lastTaken = clock_.now();
    unsigned restarts = 0;
    // Wakes in a row after which the write found no room all the same.
    unsigned fruitless = 0;
    bool woken = false;
    bool startTried = false;
    while (left > 0) {
        long result = calls_->writei(next, left);
        if (result > 0) {
            const auto frames = static_cast<unsigned long>(result);
            next += frames * outputChannels;
            left -= frames;
            takenSinceStart_ += frames;
            restarts = 0;
            fruitless = 0;
            woken = false;
            const TimePoint now = clock_.now();
            outcome.longestHold = std::max(outcome.longestHold, now - lastTaken);
            lastTaken = now;
            continue;
        }
        if (result == 0 || result == -EAGAIN) {
            const PcmState state = calls_->state();
            if (state == PcmState::disconnected) {
                return Unexpected(DeviceLoss{-ENODEV});
            }
            if (state == PcmState::prepared && !startTried) {
                // Full and not started: a plugin may keep its room short of the threshold (the
                // pulse plugin keeps it a frame short of its server's target), so the stream
                // would never start by itself; it plays from what it holds.
                startTried = true;
                const int started = calls_->start();
                if (started >= 0) {
                    continue;
                }
                result = started;
            } else {
                if (woken) {
                    ++fruitless;
                    ++outcome.fruitlessWakes;
                }
                woken = false;
                const TimePoint now = clock_.now();
                const auto remaining = lastTaken + holdBound() - now;
                if (remaining <= std::chrono::nanoseconds::zero()) {
                    return Unexpected(DeviceLoss{DeviceLoss::stalled});
                }
                const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
                if (fruitless >= mostFruitlessWakes) {
                    // The device wakes us with no room again and again: its poll says nothing
                    // (a plugin whose descriptor stays readable), so a period's rest stands in
                    // for it rather than a loop at real-time priority.
                    calls_->pause(static_cast<int>(std::min(waitMs, period_.count())));
                    continue;
                }
                const long roomBefore = calls_->avail();
                const int ready = calls_->wait(static_cast<int>(waitMs));
                if (ready >= 0) {
                    const long roomAfter = calls_->avail();
                    if (roomBefore >= 0 && roomAfter > roomBefore) {
                        outcome.mostTakenAtOnce =
                            std::max(outcome.mostTakenAtOnce,
                                     static_cast<std::size_t>(roomAfter - roomBefore));
                    }
                    woken = ready > 0;
                    continue;
                }
                // The wait saw the stream fail: handled as the write's own failure would be.
                result = ready;
            }
        }
        const int err = static_cast<int>(result);
        if (err == -EINTR) {
            continue;
        }
        if (err != -EPIPE && err != -ESTRPIPE) {
            // Anything else (-EIO, -EBADFD, -ENODEV, -ESHUTDOWN and the like) is past restarting.
            return Unexpected(DeviceLoss{err});
        }
        if (++restarts > mostRestarts) {
            return Unexpected(DeviceLoss{err});
        }
        // Run dry (EPIPE) or suspended (ESTRPIPE): either way what was queued is gone and the
        // stream starts afresh. A suspended stream is resumed where the device can; one that
        // cannot yet is started again rather than waited for.
        int restarted = err == -ESTRPIPE ? calls_->resume() : -1;
        if (restarted < 0) {
            restarted = calls_->prepare();
            takenSinceStart_ = 0;
            startTried = false;
        }
        if (restarted < 0) {
            return Unexpected(DeviceLoss{restarted});
        }
        ++outcome.underruns;
    }
    return outcome;
}

bool AlsaDevice::flowing() const {
    // Until it has taken a period past its prime, the stream may still be waiting for its
    // sound server to come round to it.
    return takenSinceStart_ >= geometry_.primeFrames + geometry_.periodFrames;
}

std::chrono::nanoseconds AlsaDevice::holdBound() const {
    return flowing() ? stallBound_ : startHold;
}

Result<void, DeviceLoss> AlsaDevice::rest() {
    if (const int err = calls_->drop(); err < 0) {
        return Unexpected(DeviceLoss{err});
    }
    return {};
}

Result<void, DeviceLoss> AlsaDevice::wake() {
    takenSinceStart_ = 0;
    if (const int err = calls_->prepare(); err < 0) {
        return Unexpected(DeviceLoss{err});
    }
    return {};
}

}  // namespace tw::device
