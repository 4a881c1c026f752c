// The relay's line cleaning against its rule, and the console reader over a pipe fed the same
// bytes in reads cut anywhere: every line whole, in order, nothing lost, the end said once.
#include <fuzzer/FuzzedDataProvider.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Chunks.h"
#include "PipeFeed.h"
#include "Require.h"
#include "link/ConsoleRelay.h"

namespace tw::fuzz {
namespace {

// No LF and no CR survive; a line with nothing else in it sends nothing.
std::optional<std::string> referenceFrame(std::string_view typed) {
    std::string text;
    for (const char c : typed) {
        if (c != '\n' && c != '\r') {
            text += c;
        }
    }
    if (text.empty()) {
        return std::nullopt;
    }
    return "6\r\n" + text + "\r\n";
}

// Each line runs up to and including its LF; the text after the last LF is a line of its own.
std::vector<std::string> referenceLines(std::string_view input) {
    std::vector<std::string> lines;
    while (!input.empty()) {
        const std::size_t newline = input.find('\n');
        const std::size_t length = newline == std::string_view::npos ? input.size() : newline + 1;
        lines.emplace_back(input.substr(0, length));
        input.remove_prefix(length);
    }
    return lines;
}

}  // namespace
}  // namespace tw::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A pipe whose reader has gone must fail the feeding write, not end the run.
    std::signal(SIGPIPE, SIG_IGN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tw;
    const std::string_view whole(reinterpret_cast<const char*>(data), size);
    fuzz::require(protocol::messageFrame(whole) == fuzz::referenceFrame(whole),
                  "the frame of the whole input");

    FuzzedDataProvider input(data, size);
    std::vector<std::string> chunks = fuzz::takeChunks(input, link::ConsoleReader::bufferSize);
    std::string typed;
    for (const auto& chunk : chunks) {
        typed += chunk;
    }
    fuzz::PipeFeed feed(std::move(chunks));
    link::ConsoleReader reader(feed.readFd());
    for (const std::string& line : fuzz::referenceLines(typed)) {
        const auto got = reader.readLine();
        fuzz::require(got.has_value() && *got == line, "each typed line whole and in order");
        fuzz::require(protocol::messageFrame(*got) == fuzz::referenceFrame(line),
                      "the line's frame");
    }
    fuzz::require(!reader.readLine().has_value(), "nothing after the last line");
    fuzz::require(!reader.readLine().has_value(), "the end of input stays the end");
    return 0;
}
