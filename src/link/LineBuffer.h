// LineBuffer: cuts the server's byte stream into CR LF lines; used by the main thread only.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Result.h"
#include "link/ByteStream.h"

namespace tw::link {

class LineBuffer {
  public:
    static constexpr std::size_t bufferSize = 1024;
    // No line of the protocol comes near it; a peer that sends more without a line end is not
    // speaking the protocol, and holding all it sends would let it take every byte we have.
    static constexpr std::size_t maxLineBytes = std::size_t{1} << 20U;
    static constexpr std::string_view overlongText = "line longer than 1 MiB";

    LineBuffer();

    // The next line, without its CR LF, as raw bytes. Reads only when no whole line is queued,
    // and keeps every byte: a line cut by a read is completed by the reads that follow. A line
    // longer than maxLineBytes fails with overlongText, and so does every call after it: the
    // stream has lost its framing.
    Result<std::string> readLine(ByteReader& conn);

    // When the read that completed the line last handed out took its last bytes, where the
    // stream tells (ByteReader::arrivalOfLastRead). Lines are read only when none is queued, so
    // that is always the last read.
    std::optional<TimePoint> arrivalOfLastLine() const { return lastReadArrival; }

  private:
    // Splits `pending` + `chunk` at CR LF into `queue`, keeping the unfinished tail in `pending`;
    // false when a line, finished or not, is longer than maxLineBytes.
    bool takeChunk(std::string_view chunk);

    std::deque<std::string> queue;
    std::optional<TimePoint> lastReadArrival;
    std::vector<char> buffer;
    std::string pending;
    // A read failure seen while a partial line was still to be handed out.
    std::optional<Error> deferredError;
    bool overlong = false;
};

LineBuffer createLineBuffer();

}  // namespace tw::link
