/*
 * Builds small MP3 streams in memory and checks which byte ranges Mp3FrameScan::of keeps as audio,
 * or which error text it gives. The helpers make headers, zero-filled frames and padded text
 * blocks, and join glues them into one file per table row. One loop then scans each row and turns
 * the returned runs into offset and length pairs, so that they compare directly with the expected
 * ones.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "decode/Mp3FrameScan.h"

namespace tw::decode {
namespace {

using Bytes = std::vector<std::byte>;
using Runs = std::vector<std::pair<std::size_t, std::size_t>>;  // offset and length in the file

Bytes bytesOf(std::initializer_list<unsigned> values) {
    Bytes bytes;
    for (unsigned value : values) {
        bytes.push_back(static_cast<std::byte>(value));
    }
    return bytes;
}

// MPEG-1 Layer III frames with an empty body: 417 bytes at 44100 Hz and 128 kbit/s, 384 bytes
// at 48000 Hz. Only the headers matter to the scan.
constexpr std::size_t frameBytes = 417;
// The third header byte, rateBits, holds bitrate and sample rate: 0x90 is 128 kbit/s at 44100 Hz,
// 0x94 the same bitrate at 48000 Hz. length counts the four header bytes too and must not be below
// 4, or the resize would cut into the header.
Bytes frames(std::size_t count, unsigned rateBits = 0x90, std::size_t length = frameBytes) {
    Bytes bytes;
    for (std::size_t i = 0; i < count; ++i) {
        const Bytes header = bytesOf({0xFF, 0xFB, rateBits, 0x64});
        bytes.insert(bytes.end(), header.begin(), header.end());
        bytes.resize(bytes.size() + length - header.size());
    }
    return bytes;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes bytes;
    for (const Bytes& part : parts) {
        bytes.insert(bytes.end(), part.begin(), part.end());
    }
    return bytes;
}

// Pads with zero bytes up to length, and cuts chars that are longer.
Bytes text(const std::string& chars, std::size_t length) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < chars.size() && i < length; ++i) {
        bytes[i] = static_cast<std::byte>(chars[i]);
    }
    return bytes;
}

TEST(Mp3FrameScan, KeepsOnlyWholeFramesOfTheStream) {
    // An ID3v2.4 tag with the footer flag, 854 bytes in all. Its body looks like two frames, as
    // an embedded picture may: they are not audio.
    const Bytes id3v2 = join({bytesOf({'I', 'D', '3', 4, 0, 0x10, 0, 0, 6, 0x42}), frames(2),
                              bytesOf({'3', 'D', 'I', 4, 0, 0x10, 0, 0, 6, 0x42})});
    // The header stays whole and still announces 417 bytes, but only 200 follow.
    Bytes cutFrame = frames(1);
    cutFrame.resize(200);
    Bytes freeLater = frames(4);
    // Clears the bitrate bits of the third frame's header, so two valid frames come before the
    // failure.
    freeLater[2 * frameBytes + 2] = std::byte{0x00};
    struct Case {
        const char* name;
        Bytes file;
        Runs runs;
        const char* failure;
    };
    // The tag's size bytes 6 and 0x42 carry seven bits each: 6 * 128 + 66 = 834, the two frames
    // inside; header and footer add 10 each, hence audio from 854.
    const Case cases[] = {
        {"ID3v2 tag with footer", join({id3v2, frames(3)}), {{854, 3 * frameBytes}}, nullptr},
        {"leading ID3v1 block",
         join({text("TAG", 128), frames(2)}),
         {{128, 2 * frameBytes}},
         nullptr},
        {"junk before the first frame",
         join({Bytes(5), frames(2)}),
         {{5, 2 * frameBytes}},
         nullptr},
        {"junk between frames",
         join({frames(2), Bytes(100), frames(2)}),
         {{0, 2 * frameBytes}, {2 * frameBytes + 100, 2 * frameBytes}},
         nullptr},
        {"a header of another stream is junk",
         join({frames(2), frames(1, 0x94, 384), frames(2)}),
         {{0, 2 * frameBytes}, {2 * frameBytes + 384, 2 * frameBytes}},
         nullptr},
        {"trailing ID3v1 block",
         join({frames(2), text("TAG", 128)}),
         {{0, 2 * frameBytes}},
         nullptr},
        {"truncated last frame", join({frames(3), cutFrame}), {{0, 3 * frameBytes}}, nullptr},
        {"free bitrate in a later frame", freeLater, {}, "free bitrate is not supported"},
        {"ID3v2 tag and nothing after it", id3v2, {}, "EOF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto scan = Mp3FrameScan::of(c.file);
        if (c.failure != nullptr) {
            ASSERT_FALSE(scan);
            EXPECT_EQ(scan.error().text, c.failure);
            continue;
        }
        ASSERT_TRUE(scan) << scan.error().text;
        Runs runs;
        for (const auto& run : scan->runs()) {
            // The subtraction is valid only because the runs point into c.file itself, not into a
            // copy.
            runs.emplace_back(static_cast<std::size_t>(run.data() - c.file.data()), run.size());
        }
        EXPECT_EQ(runs, c.runs);
    }
}

}  // namespace
}  // namespace tw::decode
