// PcmCalls: the few calls a playing ALSA device makes on its open PCM, as libasound answers them
// (0 or a count on success, a negative errno on failure); what the device's tests script. The
// thread that owns the device.
#pragma once

#include <cstddef>
#include <optional>

#include "device/PcmDevice.h"

namespace tw::device {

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
    virtual int resume() = 0;
    virtual int drop() = 0;
    virtual std::optional<PcmDevice::Status> status() = 0;
};

}  // namespace tw::device
