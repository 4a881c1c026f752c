// The server's byte stream, cut into reads anywhere, against the framing rules written out
// again independently: every line equal, handed out after the same reads, no byte lost.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Chunks.h"
#include "Require.h"
#include "ScriptedStream.h"
#include "link/LineBuffer.h"

namespace tw::fuzz {
namespace {

constexpr std::string_view crLf = "\r\n";

struct ExpectedLine {
    std::string text;
    // Reads made by the time the line is there to hand out: the buffer must not read further,
    // since on a socket that read would block with a whole line still undelivered.
    int readsNeeded;
    // Whether the stream carries a CR LF after the line, or the line ended another way (a read
    // that stands alone, or the unfinished tail before the failure).
    bool endedByCrLf;
};

// The rules: lines end exactly at the stream's CR LF pairs, wherever the reads cut them. A read
// that arrives with nothing pending, holds no CR LF, does not end in CR and does not fill the
// buffer is a line by itself. What is pending when a read fails is the last line.
std::vector<ExpectedLine> referenceLines(const std::vector<std::string>& reads) {
    std::vector<ExpectedLine> lines;
    std::string pending;
    int readsMade = 0;
    for (const std::string& read : reads) {
        ++readsMade;
        if (pending.empty() && read.size() < link::LineBuffer::bufferSize && read.back() != '\r' &&
            read.find(crLf) == std::string::npos) {
            lines.push_back({read, readsMade, false});
            continue;
        }
        pending += read;
        for (std::size_t end; (end = pending.find(crLf)) != std::string::npos;) {
            lines.push_back({pending.substr(0, end), readsMade, true});
            pending.erase(0, end + crLf.size());
        }
    }
    ++readsMade;  // the read that fails
    if (!pending.empty()) {
        lines.push_back({pending, readsMade, false});
    }
    return lines;
}

std::string joined(const std::vector<std::string>& reads) {
    std::string stream;
    for (const std::string& read : reads) {
        stream += read;
    }
    return stream;
}

}  // namespace
}  // namespace tw::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tw;
    FuzzedDataProvider input(data, size);
    const std::vector<std::string> reads = fuzz::takeChunks(input, link::LineBuffer::bufferSize);
    const std::vector<fuzz::ExpectedLine> expected = fuzz::referenceLines(reads);

    std::string rebuilt;
    for (const auto& line : expected) {
        rebuilt += line.text;
        rebuilt += line.endedByCrLf ? fuzz::crLf : std::string_view();
    }
    fuzz::require(rebuilt == fuzz::joined(reads), "the reference lines keep every byte");

    testing::ScriptedStream stream(reads);
    auto buffer = link::createLineBuffer();
    for (const auto& line : expected) {
        auto got = buffer.readLine(stream);
        fuzz::require(got.has_value(), "a line where the reference has one");
        fuzz::require(*got == line.text, "the line equals the reference line");
        fuzz::require(stream.reads == line.readsNeeded, "no read beyond the line handed out");
    }
    const int readsToTheEnd = static_cast<int>(reads.size()) + 1;
    auto end = buffer.readLine(stream);
    fuzz::require(!end.has_value(), "the failure after the last line");
    fuzz::require(end.error().text == link::endOfStreamText, "the failure is the stream's own");
    fuzz::require(stream.reads == readsToTheEnd, "the failure comes from the one failed read");
    auto again = buffer.readLine(stream);
    fuzz::require(!again.has_value() && again.error().text == link::endOfStreamText,
                  "a failed stream stays failed");
    return 0;
}
