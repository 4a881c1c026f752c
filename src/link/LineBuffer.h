// LineBuffer: cuts the server's byte stream into CR LF lines; used by the main thread only.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/Result.h"
#include "link/ByteStream.h"

namespace tw::link {

class LineBuffer {
  public:
    static constexpr std::size_t bufferSize = 1024;

    LineBuffer();

    // The next line, without its CR LF, as raw bytes. Reads only when no whole line is queued,
    // and keeps every byte: a line cut by a read is completed by the reads that follow.
    Result<std::string> readLine(ByteReader& conn);

  private:
    // Splits `pending` + `chunk` at CR LF into `queue`, keeping the unfinished tail in `pending`.
    void takeChunk(std::string_view chunk);

    std::deque<std::string> queue;
    std::vector<char> buffer;
    std::string pending;
    // A read failure seen while a partial line was still to be handed out.
    std::optional<Error> deferredError;
};

LineBuffer createLineBuffer();

}  // namespace tw::link
