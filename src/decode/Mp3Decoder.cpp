#include "decode/Mp3Decoder.h"

#include <mpg123.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "decode/Mp3FrameScan.h"

namespace tw::decode {
namespace {

struct HandleDeleter {
    void operator()(mpg123_handle* handle) const { mpg123_delete(handle); }
};

}  // namespace

// libmpg123, and the reader it pulls its input from: the scan's runs of frames seen as one stream.
struct Mp3Decoder::Impl {
    std::vector<std::span<const std::byte>> runs;
    off_t size = 0;
    off_t position = 0;
    // Last, so that libmpg123 lets go of the reader before the reader goes.
    std::unique_ptr<mpg123_handle, HandleDeleter> handle;

    // Opens the stream from its first frame, with the decoder's state afresh.
    Result<void> open();

    static mpg123_ssize_t readRuns(void* self, void* into, std::size_t bytes);
    static off_t seekRuns(void* self, off_t offset, int whence);
};

Result<void> Mp3Decoder::Impl::open() {
    position = 0;
    // Settling the format at once makes a stream libmpg123 cannot turn into our PCM fail here,
    // not when the first beat wants it.
    long rate = 0;
    int channels = 0;
    int encoding = 0;
    if (mpg123_open_handle(handle.get(), this) != MPG123_OK ||
        mpg123_getformat(handle.get(), &rate, &channels, &encoding) != MPG123_OK) {
        return fail(mpg123_strerror(handle.get()));
    }
    return {};
}

mpg123_ssize_t Mp3Decoder::Impl::readRuns(void* self, void* into, std::size_t bytes) {
    auto& impl = *static_cast<Impl*>(self);
    auto* out = static_cast<std::byte*>(into);
    std::size_t copied = 0;
    off_t runStart = 0;
    for (const auto& run : impl.runs) {
        const off_t runEnd = runStart + static_cast<off_t>(run.size());
        if (copied < bytes && impl.position < runEnd) {
            const auto from = static_cast<std::size_t>(impl.position - runStart);
            const std::size_t count = std::min(bytes - copied, run.size() - from);
            std::copy_n(run.data() + from, count, out + copied);
            copied += count;
            impl.position += static_cast<off_t>(count);
        }
        runStart = runEnd;
    }
    return static_cast<mpg123_ssize_t>(copied);
}

off_t Mp3Decoder::Impl::seekRuns(void* self, off_t offset, int whence) {
    auto& impl = *static_cast<Impl*>(self);
    off_t base = 0;
    if (whence == SEEK_CUR) {
        base = impl.position;
    } else if (whence == SEEK_END) {
        base = impl.size;
    } else if (whence != SEEK_SET) {
        return -1;
    }
    if (offset < -base || offset > impl.size - base) {
        return -1;
    }
    impl.position = base + offset;
    return impl.position;
}

namespace {

// The frame count an encoder's Xing/Info tag in the first frame claims, if it has one. The tag
// follows the frame header and side information; looking for its name in the first few dozen
// bytes covers every layout of MPEG-1/2 Layer III.
std::optional<std::uint32_t> claimedFrames(std::span<const std::byte> firstRun) {
    constexpr std::size_t searchEnd = 4 + 32 + 2 + 4;
    const auto bytes = firstRun.first(std::min(firstRun.size(), searchEnd + 12));
    const auto at = [&](std::size_t i) { return std::to_integer<std::uint32_t>(bytes[i]); };
    for (std::size_t i = 4; i + 12 <= bytes.size() && i <= searchEnd; ++i) {
        const bool named =
            (at(i) == 'X' && at(i + 1) == 'i' && at(i + 2) == 'n' && at(i + 3) == 'g') ||
            (at(i) == 'I' && at(i + 1) == 'n' && at(i + 2) == 'f' && at(i + 3) == 'o');
        if (!named) {
            continue;
        }
        const auto word = [&](std::size_t j) {
            return at(j) << 24U | at(j + 1) << 16U | at(j + 2) << 8U | at(j + 3);
        };
        if ((word(i + 4) & 1U) == 0) {
            return std::nullopt;
        }
        return word(i + 8);
    }
    return std::nullopt;
}

}  // namespace

Mp3Decoder::Mp3Decoder(Key /*key*/, std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Mp3Decoder::~Mp3Decoder() = default;

Result<std::unique_ptr<Mp3Decoder>> Mp3Decoder::create(std::span<const std::byte> file,
                                                       const PcmFormat& format) {
    if (format.channels < 1 || format.channels > 2 || format.rate == 0) {
        return fail("cannot decode into " + std::to_string(format.channels) + " channels at " +
                    std::to_string(format.rate) + " Hz");
    }
    // libmpg123 takes every variant of MPEG audio; the scan is what keeps out those we refuse.
    auto scan = Mp3FrameScan::of(file);
    if (!scan) {
        return fail(scan.error().text);
    }
    auto impl = std::make_unique<Impl>();
    impl->runs = scan->runs();
    for (const auto& run : impl->runs) {
        impl->size += static_cast<off_t>(run.size());
    }

    int error = MPG123_OK;
    impl->handle.reset(mpg123_new(nullptr, &error));
    if (!impl->handle) {
        return fail(mpg123_plain_strerror(error));
    }
    mpg123_handle* handle = impl->handle.get();
    // Read-ahead would hold back the only frame of a one-frame click, leaving it silent. The
    // single output format makes libmpg123 double mono and resample other rates, so every click
    // reaches the output as it was recorded.
    long flags = MPG123_QUIET | MPG123_NO_READAHEAD | MPG123_FORCE_ENDIAN;
    // A tag claiming more frames than the file holds is not to be believed: libmpg123 would
    // work for minutes towards a length of billions of frames. Its gapless trimming goes too.
    if (const auto claimed = claimedFrames(impl->runs.front());
        claimed && *claimed > scan->frameCount()) {
        flags |= MPG123_IGNORE_INFOFRAME;
    }
    if (mpg123_param(handle, MPG123_ADD_FLAGS, flags, 0.0) != MPG123_OK ||
        mpg123_format_none(handle) != MPG123_OK ||
        mpg123_format(handle, static_cast<long>(format.rate),
                      format.channels == 1 ? MPG123_MONO : MPG123_STEREO,
                      MPG123_ENC_SIGNED_16) != MPG123_OK ||
        mpg123_replace_reader_handle(handle, &Impl::readRuns, &Impl::seekRuns, nullptr) !=
            MPG123_OK) {
        return fail(mpg123_strerror(handle));
    }
    if (auto opened = impl->open(); !opened) {
        return fail(opened.error().text);
    }
    return std::make_unique<Mp3Decoder>(Key{}, std::move(impl));
}

Result<std::size_t> Mp3Decoder::read(std::span<std::byte> into) {
    // libmpg123 can put nothing into no room, and the loop below would wait for bytes for ever.
    if (into.empty()) {
        return std::size_t{0};
    }
    for (;;) {
        std::size_t done = 0;
        const int status = mpg123_read(impl_->handle.get(), into.data(), into.size(), &done);
        if (status != MPG123_OK && status != MPG123_NEW_FORMAT && status != MPG123_DONE) {
            return fail(mpg123_strerror(impl_->handle.get()));
        }
        // A format change or a frame that gapless trimming emptied yields nothing yet; only
        // DONE is the end.
        if (done > 0 || status == MPG123_DONE) {
            return done;
        }
    }
}

Result<void> Mp3Decoder::rewind() {
    // A seek to the start keeps the resampler's state from where the stream was, so a resampled
    // click would come out a little different each time; reopening starts it afresh.
    return impl_->open();
}

}  // namespace tw::decode
