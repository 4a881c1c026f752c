#include "click/ClickSound.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/UniqueFd.h"

namespace tw::click {
namespace {

// The platform's own calls: every way the file cannot be had comes back as a failure, also
// those a stream would throw for. A directory opens, and its first read fails (EISDIR).
Result<std::vector<std::byte>> readWholeFile(const std::string& path) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (!file.valid() || ::fstat(file.get(), &status) != 0) {
        return fail("cannot open " + path);
    }
    std::vector<std::byte> bytes;
    // The size is a hint only: the reads decide where the file ends.
    if (S_ISREG(status.st_mode)) {
        bytes.reserve(static_cast<std::size_t>(status.st_size));
    }
    std::array<std::byte, 65536> chunk{};
    for (;;) {
        const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
        if (got == 0) {
            return bytes;
        }
        if (got > 0) {
            bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
        } else if (errno != EINTR) {
            return fail("cannot read " + path);
        }
    }
}

}  // namespace

Result<ClickSound, ClickFailure> ClickSound::load(const std::string& path,
                                                  const output::OutputSettings& settings,
                                                  const OutputOpener& openOutput) {
    ClickSound sound;
    auto bytes = readWholeFile(path);
    if (!bytes) {
        return Unexpected(ClickFailure{ClickFailure::Kind::fileUnreadable, bytes.error().text});
    }
    sound.fileBytes_ = std::move(*bytes);

    auto decoder = decode::Mp3Decoder::create(sound.fileBytes_, settings.format);
    if (!decoder) {
        return Unexpected(ClickFailure{ClickFailure::Kind::decoderRefused, decoder.error().text});
    }
    sound.decoder_ = std::move(*decoder);

    auto output = openOutput(settings);
    if (!output) {
        return Unexpected(ClickFailure{ClickFailure::Kind::outputUnavailable, output.error().text});
    }
    sound.output_ = std::move(*output);

    sound.player_ = sound.output_->createPlayer(*sound.decoder_);
    return sound;
}

}  // namespace tw::click
