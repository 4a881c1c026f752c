#include "decode/Mp3FrameScan.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace tw::decode {
namespace {

constexpr const char* freeBitrateText = "free bitrate is not supported";

// A free-format frame carries no length; its end is where the next header of its stream begins.
// No encoder makes such a frame longer than this.
constexpr std::size_t maxFreeFrameBytes = 4096;

enum class Version { mpeg1, mpeg2, mpeg25 };

struct FrameHeader {
    Version version;
    unsigned layer;  // 1, 2 or 3
    unsigned sampleRate;
    std::size_t length;  // 0 when the bitrate is free

    bool freeBitrate() const { return length == 0; }

    // Frames of one stream keep these; a header that changes them is junk that looks like one.
    bool sameStream(const FrameHeader& other) const {
        return version == other.version && layer == other.layer && sampleRate == other.sampleRate;
    }
};

// Bitrates in kbit/s by bitrate index; index 0 is the free bitrate, 15 is invalid.
using BitrateRow = std::array<unsigned, 15>;
constexpr std::array<BitrateRow, 3> mpeg1Kbps{{
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // layer I
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // layer II
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // layer III
}};
constexpr std::array<BitrateRow, 2> mpeg2Kbps{{
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},  // layer I
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},       // layers II and III
}};
constexpr std::array<unsigned, 3> mpeg1Rates{44100, 48000, 32000};

std::uint8_t byteAt(std::span<const std::byte> file, std::size_t at) {
    return std::to_integer<std::uint8_t>(file[at]);
}

bool tagAt(std::span<const std::byte> file, std::size_t at) {
    return file.size() - at >= 3 && byteAt(file, at) == 'T' && byteAt(file, at + 1) == 'A' &&
           byteAt(file, at + 2) == 'G';
}

std::optional<FrameHeader> headerAt(std::span<const std::byte> file, std::size_t at) {
    if (file.size() < 4 || at > file.size() - 4) {
        return std::nullopt;
    }
    const unsigned b1 = byteAt(file, at + 1);
    const unsigned b2 = byteAt(file, at + 2);
    const unsigned b3 = byteAt(file, at + 3);
    const unsigned versionBits = (b1 >> 3) & 3U;
    const unsigned layerBits = (b1 >> 1) & 3U;
    const unsigned bitrateIndex = b2 >> 4;
    const unsigned rateIndex = (b2 >> 2) & 3U;
    const bool reservedEmphasis = (b3 & 3U) == 2;
    if (byteAt(file, at) != 0xFF || (b1 & 0xE0U) != 0xE0 || versionBits == 1 || layerBits == 0 ||
        bitrateIndex == 15 || rateIndex == 3 || reservedEmphasis) {
        return std::nullopt;
    }

    FrameHeader header{};
    header.version = versionBits == 3   ? Version::mpeg1
                     : versionBits == 2 ? Version::mpeg2
                                        : Version::mpeg25;
    header.layer = 4 - layerBits;
    const unsigned rateDivisor = header.version == Version::mpeg1   ? 1
                                 : header.version == Version::mpeg2 ? 2
                                                                    : 4;
    header.sampleRate = mpeg1Rates[rateIndex] / rateDivisor;
    const unsigned kbps = header.version == Version::mpeg1
                              ? mpeg1Kbps[header.layer - 1][bitrateIndex]
                              : mpeg2Kbps[header.layer == 1 ? 0 : 1][bitrateIndex];
    const std::size_t padding = (b2 >> 1) & 1U;
    const std::size_t bitsPerSecond = std::size_t{kbps} * 1000;
    if (header.layer == 1) {
        header.length = (12 * bitsPerSecond / header.sampleRate + padding) * 4;
    } else {
        // MPEG-2 and 2.5 Layer III frames carry half the samples of the others.
        const std::size_t factor = header.layer == 3 && header.version != Version::mpeg1 ? 72 : 144;
        header.length = factor * bitsPerSecond / header.sampleRate + padding;
    }
    if (kbps == 0) {
        header.length = 0;
    }
    return header;
}

// Where the audio begins once the tags in front of it are passed: ID3v2 tags (a file may carry
// more than one), and a 128-byte ID3v1 block some writers put first instead of last.
std::size_t leadingTagsEnd(std::span<const std::byte> file) {
    std::size_t at = 0;
    for (;;) {
        const std::size_t left = file.size() - at;
        if (left >= 10 && byteAt(file, at) == 'I' && byteAt(file, at + 1) == 'D' &&
            byteAt(file, at + 2) == '3') {
            std::size_t size = 0;
            for (std::size_t i = 6; i < 10; ++i) {
                size = (size << 7) | (byteAt(file, at + i) & 0x7FU);
            }
            const bool footer = (byteAt(file, at + 5) & 0x10U) != 0;
            at += std::min(left, 10 + size + (footer ? 10 : 0));
        } else if (left >= 128 && tagAt(file, at)) {
            at += 128;
        } else {
            return at;
        }
    }
}

// A header where no frame was expected is believed only when its stream carries on right
// after it; random bytes pass that almost never.
bool confirmed(std::span<const std::byte> file, std::size_t at, const FrameHeader& header) {
    if (header.length > file.size() - at) {
        return false;
    }
    const std::size_t end = at + header.length;
    if (end == file.size() || tagAt(file, end)) {
        return true;
    }
    const auto next = headerAt(file, end);
    return next && next->sameStream(header);
}

bool freeStreamAt(std::span<const std::byte> file, std::size_t at, const FrameHeader& header) {
    const std::size_t last = std::min(file.size(), at + maxFreeFrameBytes);
    for (std::size_t next = at + 4; next < last; ++next) {
        const auto other = headerAt(file, next);
        if (other && other->freeBitrate() && other->sameStream(header)) {
            return true;
        }
    }
    return false;
}

struct Found {
    std::size_t at;
    FrameHeader header;
};

// The next believable frame from `from` on, of `stream` when one is given.
Result<std::optional<Found>> findFrame(std::span<const std::byte> file, std::size_t from,
                                       const FrameHeader* stream) {
    for (std::size_t at = from; file.size() >= 4 && at <= file.size() - 4; ++at) {
        const auto header = headerAt(file, at);
        if (!header || (stream != nullptr && !header->sameStream(*stream))) {
            continue;
        }
        if (header->freeBitrate()) {
            if (freeStreamAt(file, at, *header)) {
                return fail(freeBitrateText);
            }
        } else if (confirmed(file, at, *header)) {
            return std::optional<Found>(Found{at, *header});
        }
    }
    return std::optional<Found>();
}

}  // namespace

Result<Mp3FrameScan> Mp3FrameScan::of(std::span<const std::byte> file) {
    auto first = findFrame(file, leadingTagsEnd(file), nullptr);
    if (!first) {
        return fail(first.error().text);
    }
    if (!*first) {
        return fail("EOF");
    }
    const FrameHeader stream = (*first)->header;
    if (stream.version == Version::mpeg25) {
        return fail("unsupported MPEG version 2.5");
    }
    if (stream.layer != 3) {
        return fail(stream.layer == 1 ? "unsupported layer I" : "unsupported layer II");
    }

    Mp3FrameScan scan;
    std::size_t at = (*first)->at;
    std::size_t runBegin = at;
    for (;;) {
        const auto header = headerAt(file, at);
        if (header && header->sameStream(stream)) {
            if (header->freeBitrate()) {
                return fail(freeBitrateText);
            }
            if (header->length <= file.size() - at) {
                at += header->length;
                ++scan.frameCount_;
                continue;
            }
        }
        if (at > runBegin) {
            scan.runs_.push_back(file.subspan(runBegin, at - runBegin));
        }
        // A trailing ID3v1 block ends the audio; junk is skipped up to the next frame, and a
        // truncated last frame has none after it.
        if (tagAt(file, at)) {
            break;
        }
        auto next = findFrame(file, at + 1, &stream);
        if (!next) {
            return fail(next.error().text);
        }
        if (!*next) {
            break;
        }
        at = runBegin = (*next)->at;
    }
    return scan;
}

}  // namespace tw::decode
