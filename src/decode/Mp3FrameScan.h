// Mp3FrameScan: where the whole frames of an MP3 file in memory lie; a plain value, any thread.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/Result.h"

namespace tw::decode {

class Mp3FrameScan {
  public:
    // Fails with "EOF" when no complete first frame is found, and with a short text when the
    // stream is not MPEG-1/2 Layer III or uses a free bitrate, whose frames cannot be walked.
    static Result<Mp3FrameScan> of(std::span<const std::byte> file);

    // The stretches of back-to-back frames in file order: tags, junk and a truncated last frame
    // lie outside them, so the decoder is given nothing but whole frames of one stream.
    const std::vector<std::span<const std::byte>>& runs() const { return runs_; }

    // How many whole frames the runs hold.
    std::size_t frameCount() const { return frameCount_; }

  private:
    Mp3FrameScan() = default;

    std::vector<std::span<const std::byte>> runs_;
    std::size_t frameCount_ = 0;
};

}  // namespace tw::decode
