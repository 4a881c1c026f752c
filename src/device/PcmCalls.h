// PcmCalls: the few calls a playing ALSA device makes on its open PCM, as libasound answers them
// (0 or a count on success, a negative errno on failure); what the device's tests script. The
// thread that owns the device.
#pragma once

#include <cstddef>
#include <optional>

#include "device/PcmDevice.h"

namespace tw::device {

// The few of the library's stream states that the device acts on.
enum class PcmState {
    // Set up and waiting to start: it holds what it was given and plays none of it yet.
    prepared,
    running,
    // The sound server or the card went away under the stream: nothing brings this one back.
    disconnected,
    // Run dry, suspended, stopped and the like: a write says which.
    other,
};

class PcmCalls {
  public:
    virtual ~PcmCalls() = default;

    // snd_pcm_writei on a non-blocking PCM: frames taken, or -EAGAIN when there is no room.
    virtual long writei(const float* samples, unsigned long frames) = 0;
    // snd_pcm_wait: 1 once there is room, 0 when `timeoutMs` passed first.
    virtual int wait(int timeoutMs) = 0;
    // snd_pcm_avail_update: the room now, in frames.
    virtual long avail() = 0;
    virtual int prepare() = 0;
    // snd_pcm_start: the stream plays from what it holds, without waiting for its threshold.
    virtual int start() = 0;
    // Where snd_pcm_state says the stream is.
    virtual PcmState state() = 0;
    // Sleeps `timeoutMs` without asking the device.
    virtual void pause(int timeoutMs) = 0;
    virtual int resume() = 0;
    virtual int drop() = 0;
    virtual std::optional<PcmDevice::Status> status() = 0;
};

}  // namespace tw::device
