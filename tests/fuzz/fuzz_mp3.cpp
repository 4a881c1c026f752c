// The click file gate and the decoder over any bytes: the frame scan stays inside the file, and
// a decoder that opens plays a stream of the same length again after a rewind, whatever the read
// sizes, without a crash, a leak or a hang.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Require.h"
#include "decode/Mp3Decoder.h"
#include "decode/Mp3FrameScan.h"

namespace tw::fuzz {
namespace {

// What the output asks of the click's decoder.
constexpr PcmFormat stereo44k{44100, 2};

// Bounds the work a tiny file can ask for; a click is a fraction of a second.
constexpr std::size_t pcmLimit = 10 * 1024 * 1024;

struct Decoded {
    std::size_t bytes = 0;
    std::optional<std::string> error;
};

void checkScan(const decode::Mp3FrameScan& scan, std::span<const std::byte> file) {
    require(!scan.runs().empty(), "a scan that succeeds holds frames");
    const std::byte* after = file.data();
    for (const auto& run : scan.runs()) {
        require(!run.empty() && run.data() >= after &&
                    run.data() + run.size() <= file.data() + file.size(),
                "runs lie inside the file, in order, apart");
        require(run.front() == std::byte{0xFF}, "a run starts with a frame header");
        after = run.data() + run.size();
    }
}

// Reads everything the decoder gives from where it stands, `readSize` bytes asked at a time.
Decoded decodeAll(decode::Mp3Decoder& decoder, std::size_t readSize) {
    Decoded decoded;
    std::vector<std::byte> buffer(readSize);
    while (decoded.bytes < pcmLimit) {
        auto got = decoder.read(buffer);
        if (!got) {
            decoded.error = got.error().text;
            break;
        }
        require(*got <= buffer.size(), "a read fills no more than it is given");
        if (*got == 0) {
            break;
        }
        decoded.bytes += *got;
    }
    decoded.bytes = std::min(decoded.bytes, pcmLimit);
    return decoded;
}

}  // namespace
}  // namespace tw::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tw;
    const auto file = std::as_bytes(std::span(data, size));
    const auto scan = decode::Mp3FrameScan::of(file);
    if (scan) {
        fuzz::checkScan(*scan, file);
    }
    auto decoder = decode::Mp3Decoder::create(file, fuzz::stereo44k);
    if (!scan) {
        fuzz::require(!decoder && decoder.error().text == scan.error().text,
                      "the decoder refuses what the scan refuses, for the same reason");
    }
    if (!decoder) {
        return 0;
    }
    // One MPEG-1 frame of stereo PCM at a time, then reads that cut frames anywhere.
    const fuzz::Decoded first = fuzz::decodeAll(**decoder, 1152 * fuzz::stereo44k.bytesPerFrame());
    if (!first.error) {
        fuzz::require(first.bytes % fuzz::stereo44k.bytesPerFrame() == 0, "whole PCM frames");
    }
    auto rewound = (*decoder)->rewind();
    fuzz::require(rewound.has_value(), "a decoder that opened once opens again");
    const fuzz::Decoded second = fuzz::decodeAll(**decoder, 1000);
    // Not the samples themselves: for some damaged frames libmpg123 1.31 hands out samples it
    // never wrote (valgrind traces them to its own stack), which differ from run to run.
    fuzz::require(first.bytes == second.bytes, "as much sound after a rewind");
    fuzz::require(first.error == second.error, "the same end after a rewind");
    return 0;
}
