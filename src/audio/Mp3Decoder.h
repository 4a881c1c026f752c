// Mp3Decoder: decodes an MP3 file held in memory into 44100 Hz stereo PCM; one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "audio/PcmSource.h"
#include "core/Result.h"

namespace tw::audio {

class Mp3Decoder final : public PcmSource {
  public:
    // Named in the set-up's fatal message when creation fails.
    static constexpr const char* createName = "Mp3Decoder::create";

    // `file` must outlive the decoder: it is decoded in place, never copied.
    // Fails with the text "EOF" when the file holds no complete first frame.
    static Result<std::unique_ptr<Mp3Decoder>> create(std::span<const std::byte> file);

    ~Mp3Decoder() override;
    Mp3Decoder(const Mp3Decoder&) = delete;
    Mp3Decoder& operator=(const Mp3Decoder&) = delete;

    Result<std::size_t> read(std::span<std::byte> into) override;
    Result<void> rewind() override;

  private:
    struct Impl;
    // Only create() can make one, yet make_unique needs a public constructor.
    class Key {
        friend class Mp3Decoder;
        Key() = default;
    };

  public:
    Mp3Decoder(Key key, std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tw::audio
