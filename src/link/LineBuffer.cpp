#include "link/LineBuffer.h"

#include <utility>

namespace tw::link {
namespace {

constexpr std::string_view lineEnd = "\r\n";

}  // namespace

LineBuffer::LineBuffer() : buffer(bufferSize) {}

LineBuffer createLineBuffer() {
    return {};
}

bool LineBuffer::takeChunk(std::string_view chunk) {
    // A CR at the end of the previous read may pair with an LF at the start of this one, so the
    // search starts one byte back into what was pending.
    const std::size_t resumeAt = pending.empty() ? 0 : pending.size() - 1;
    pending.append(chunk);
    std::size_t lineStart = 0;
    std::size_t searchFrom = resumeAt;
    for (std::size_t end; (end = pending.find(lineEnd, searchFrom)) != std::string::npos;) {
        if (end - lineStart > maxLineBytes) {
            return false;
        }
        queue.emplace_back(pending, lineStart, end - lineStart);
        lineStart = end + lineEnd.size();
        searchFrom = lineStart;
    }
    pending.erase(0, lineStart);
    // A CR at the very end may be the start of the line end rather than part of the line.
    const std::size_t held = pending.size() - (pending.ends_with('\r') ? 1 : 0);
    return held <= maxLineBytes;
}

Result<std::string> LineBuffer::readLine(ByteReader& conn) {
    while (queue.empty()) {
        if (overlong) {
            return fail(std::string(overlongText));
        }
        if (deferredError) {
            return Unexpected(*std::exchange(deferredError, std::nullopt));
        }
        auto got = conn.readSome(buffer);
        if (!got) {
            if (pending.empty()) {
                return Unexpected(got.error());
            }
            // Hand out the unfinished line first; the failure follows on the next call.
            deferredError = got.error();
            return std::exchange(pending, std::string());
        }
        lastReadArrival = conn.arrivalOfLastRead();
        const std::string_view chunk(buffer.data(), *got);
        // A peer that sends a line without its CR LF still gets it read as a line: a short read
        // with no line end, arriving while nothing is pending, stands alone. A full buffer or a
        // trailing CR says more of the same line is on its way.
        const bool standsAlone = pending.empty() && *got < buffer.size() && chunk.back() != '\r' &&
                                 chunk.find(lineEnd) == std::string_view::npos;
        if (standsAlone) {
            return std::string(chunk);
        }
        if (!takeChunk(chunk)) {
            // The lines finished before it are still handed out; the failure follows them.
            overlong = true;
            std::string().swap(pending);
        }
    }
    std::string line = std::move(queue.front());
    queue.pop_front();
    return line;
}

}  // namespace tw::link
