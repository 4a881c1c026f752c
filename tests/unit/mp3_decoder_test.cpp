/*
 * Feeds MP3 files to the decoder and judges the PCM that comes out by its length, loudness and
 * content. A test loads a file into memory, creates a decoder for 44100 Hz stereo, checks the
 * result before touching the decoder, then reads until a read yields zero bytes. Reading moves the
 * decoder forward, so a second pass over the same decoder needs a rewind first. Expected lengths
 * are counted in sample frames, one sample per channel, and allow two frames of slack where the
 * source is measured in time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decode/Mp3Decoder.h"

namespace tw::decode {
namespace {

using Bytes = std::vector<std::byte>;

// What the output asks of the click's decoder.
constexpr PcmFormat stereo44k{44100, 2};
constexpr std::size_t bytesPerFrame = stereo44k.bytesPerFrame();

Bytes readFixture(const std::string& name) {
    // The name is appended to the fixture directory, so a name starting with "../" reaches files
    // kept elsewhere in the tree.
    std::ifstream in(std::string(TW_FIXTURES_DIR) + "/" + name, std::ios::binary);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a failed open the result is simply empty.
    EXPECT_TRUE(in) << name;
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Bytes bytes(chars.size());
    std::transform(chars.begin(), chars.end(), bytes.begin(),
                   [](char c) { return static_cast<std::byte>(c); });
    return bytes;
}

const std::string kickAsset = "../../assets/kick.mp3";

// An odd chunk size, so that reads end inside sample frames as well as on their edges.
Bytes decodeAll(Mp3Decoder& decoder, std::size_t chunk = 1001) {
    Bytes pcm;
    Bytes buffer(chunk);
    for (;;) {
        auto got = decoder.read(buffer);
        EXPECT_TRUE(got) << got.error().text;
        // Zero bytes means the end of the stream. An error also stops the loop, after the line
        // above has recorded it, and the PCM gathered so far is returned.
        if (!got || *got == 0) {
            return pcm;
        }
        pcm.insert(pcm.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
    }
}

// The index counts samples across both channels: frame f has its left sample at 2 * f and its
// right at 2 * f + 1. Bytes 0x00 0xC0 give 0 | (192 << 8) = 49152, which the cast turns into
// -16384. The caller keeps the index within the buffer.
std::int16_t sampleAt(const Bytes& pcm, std::size_t index) {
    const auto low = std::to_integer<unsigned>(pcm[2 * index]);
    const auto high = std::to_integer<unsigned>(pcm[2 * index + 1]);
    return static_cast<std::int16_t>(low | (high << 8));
}

// Division drops a partial last frame, so tests that care about whole frames check the remainder
// themselves.
std::size_t framesOf(const Bytes& pcm) {
    return pcm.size() / bytesPerFrame;
}

// Names the first sample frame that differs rather than printing every byte.
void expectSamePcm(const Bytes& actual, const Bytes& expected) {
    // The four-iterator form stops at the shorter buffer's end, so unequal lengths are compared
    // without overrunning. Both iterators reach their ends only when size and content match.
    const auto diff = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    EXPECT_TRUE(diff.first == actual.end() && diff.second == expected.end())
        << "sizes " << actual.size() << " and " << expected.size() << ", first difference in frame "
        << static_cast<std::size_t>(diff.first - actual.begin()) / bytesPerFrame;
}

TEST(Mp3Decoder, AcceptsLayerThreeAndRefusesTheRest) {
    struct Case {
        const char* file;
        const char* failure;  // nullptr: accepted, and decodes to sound without an error
    };
    const Case cases[] = {
        {"mono.mp3", nullptr},
        {"rate48k.mp3", nullptr},
        {"mpeg2.mp3", nullptr},
        {"id3v2.mp3", nullptr},
        {"tagfirst.mp3", nullptr},
        {"oneframe.mp3", nullptr},
        {"damaged.mp3", nullptr},
        {"mpeg25.mp3", "unsupported MPEG version 2.5"},
        {"layer1.mp3", "unsupported layer I"},
        {"layer2.mp3", "unsupported layer II"},
        {"freeformat.mp3", "free bitrate is not supported"},
        {"freelater.mp3", "free bitrate is not supported"},
        {"empty.mp3", "EOF"},
        {"twobytes.mp3", "EOF"},
        {"truncated.mp3", "EOF"},
        {"garbage.mp3", "EOF"},
    };
    // One capture spans all the cases, so output from refused files counts as well as from
    // accepted ones.
    testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes file = readFixture(c.file);
        auto decoder = Mp3Decoder::create(file, stereo44k);
        if (c.failure != nullptr) {
            ASSERT_FALSE(decoder);
            EXPECT_EQ(decoder.error().text, c.failure);
        } else {
            ASSERT_TRUE(decoder) << decoder.error().text;
            EXPECT_GT(decodeAll(**decoder).size(), 0U);
        }
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "libmpg123 must stay quiet";
}

TEST(Mp3Decoder, DoublesMonoIntoInterleavedStereo) {
    const Bytes file = readFixture("mono.mp3");
    auto decoder = Mp3Decoder::create(file, stereo44k);
    ASSERT_TRUE(decoder) << decoder.error().text;
    const Bytes pcm = decodeAll(**decoder);
    ASSERT_EQ(pcm.size() % bytesPerFrame, 0U);
    // 0.1 s at 44100 Hz, placed exactly by gapless trimming.
    EXPECT_NEAR(static_cast<double>(framesOf(pcm)), 4410.0, 2.0);
    int loudest = 0;
    for (std::size_t frame = 0; frame < framesOf(pcm); ++frame) {
        // ASSERT stops at the first unequal pair instead of reporting thousands of them.
        ASSERT_EQ(sampleAt(pcm, 2 * frame), sampleAt(pcm, 2 * frame + 1)) << "frame " << frame;
        loudest = std::max(loudest, std::abs(int{sampleAt(pcm, 2 * frame)}));
    }
    // The -6 dBFS tone, so the bytes were read as little-endian 16-bit samples.
    EXPECT_NEAR(loudest, 16384, 2500);
}

TEST(Mp3Decoder, ResamplesOtherRatesToTheirRecordedLength) {
    struct Case {
        const char* file;
        double seconds;
    };
    for (const Case& c : {Case{"rate48k.mp3", 0.2}, Case{"mpeg2.mp3", 0.3}}) {
        SCOPED_TRACE(c.file);
        const Bytes file = readFixture(c.file);
        auto decoder = Mp3Decoder::create(file, stereo44k);
        ASSERT_TRUE(decoder) << decoder.error().text;
        const Bytes pcm = decodeAll(**decoder);
        EXPECT_EQ(pcm.size() % bytesPerFrame, 0U);
        // 0.2 s must give 8820 frames and 0.3 s 13230. A 48000 Hz stream passed through without
        // resampling would give 9600 for 0.2 s and fail.
        EXPECT_NEAR(static_cast<double>(framesOf(pcm)), c.seconds * 44100, 2.0);
    }
}

TEST(Mp3Decoder, RewindReplaysTheSameBytes) {
    for (const std::string& name : {kickAsset, std::string("rate48k.mp3")}) {
        SCOPED_TRACE(name);
        const Bytes file = readFixture(name);
        auto first = Mp3Decoder::create(file, stereo44k);
        ASSERT_TRUE(first) << first.error().text;
        const Bytes whole = decodeAll(**first);

        // A second decoder is used so that the reference bytes come from one that was never
        // rewound.
        auto decoder = Mp3Decoder::create(file, stereo44k);
        ASSERT_TRUE(decoder);
        // Midway, with the resampler's state in the middle of the stream.
        Bytes some(whole.size() / 2 + 3);
        ASSERT_TRUE((*decoder)->read(some));
        ASSERT_TRUE((*decoder)->rewind());
        expectSamePcm(decodeAll(**decoder), whole);
        // After the end.
        ASSERT_TRUE((*decoder)->rewind());
        // Decoding in 4096-byte chunks must match the reference read in 1001-byte chunks, so this
        // also shows that chunk size does not alter the output.
        expectSamePcm(decodeAll(**decoder, 4096), whole);
    }
}

TEST(Mp3Decoder, OneFrameFileSounds) {
    const Bytes file = readFixture("oneframe.mp3");
    auto decoder = Mp3Decoder::create(file, stereo44k);
    ASSERT_TRUE(decoder) << decoder.error().text;
    const Bytes pcm = decodeAll(**decoder);
    // One MPEG-1 Layer III frame carries 1152 samples per channel, so the count is exact.
    EXPECT_EQ(framesOf(pcm), 1152U);
    // The length alone would also pass for pure silence.
    EXPECT_TRUE(std::any_of(pcm.begin(), pcm.end(), [](std::byte b) { return b != std::byte{0}; }));
}

// A found input: an encoder tag claiming two billion frames once kept libmpg123 busy for minutes
// (CTest's timeout is the judge). The claim is not believed, and the frames there decode.
TEST(Mp3Decoder, DisbelievesAnEncoderTagClaimingMoreFramesThanTheFileHolds) {
    const Bytes file = readFixture("../fuzz/corpus/mp3/info_frame_hang.mp3");
    auto decoder = Mp3Decoder::create(file, stereo44k);
    ASSERT_TRUE(decoder) << decoder.error().text;
    EXPECT_GT(framesOf(decodeAll(**decoder)), 0U);
    ASSERT_TRUE((*decoder)->rewind());
    EXPECT_GT(framesOf(decodeAll(**decoder)), 0U);
}

TEST(Mp3Decoder, ShippedClickAttacksAtItsFirstSample) {
    const Bytes file = readFixture(kickAsset);
    auto decoder = Mp3Decoder::create(file, stereo44k);
    ASSERT_TRUE(decoder) << decoder.error().text;
    const Bytes pcm = decodeAll(**decoder);
    // 45 ms: the LAME tag's delay and padding are trimmed away.
    EXPECT_NEAR(static_cast<double>(framesOf(pcm)), 1984.0, 2.0);
    int firstMs = 0;
    // 44 frames at 44100 Hz are just under 1 ms, times two channels. The second bound keeps a
    // short decode from being read past its end.
    for (std::size_t sample = 0; sample < 2 * 44 && sample < pcm.size() / 2; ++sample) {
        firstMs = std::max(firstMs, std::abs(int{sampleAt(pcm, sample)}));
    }
    // Peak is -3 dBFS (23197); the first millisecond holds it nearly.
    EXPECT_GT(firstMs, 16000);
}

}  // namespace
}  // namespace tw::decode
