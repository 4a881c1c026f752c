// Mp3Decoder: decodes an MP3 file held in memory into PCM of the format asked for; one thread at a
// time.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "core/PcmFormat.h"
#include "core/PcmSource.h"
#include "core/Result.h"

namespace tw::decode {

class Mp3Decoder final : public PcmSource {
  public:
    // `file` must outlive the decoder: it is decoded in place, never copied. Its PCM comes in
    // `format`, whoever plays it says which: mono or stereo, at the format's rate whatever the
    // file's own (libmpg123 doubles mono and resamples). Fails with the text "EOF" when the file
    // holds no complete first frame.
    static Result<std::unique_ptr<Mp3Decoder>> create(std::span<const std::byte> file,
                                                      const PcmFormat& format);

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

}  // namespace tw::decode
