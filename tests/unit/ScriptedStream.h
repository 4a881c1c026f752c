// ScriptedStream: a ByteReader that delivers chunks as scripted, then fails; test thread only.
#pragma once

#include <algorithm>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "link/ByteStream.h"

namespace tw::testing {

class ScriptedStream final : public link::ByteReader {
  public:
    // Each chunk is what one read finds waiting; a chunk larger than the read takes is left over
    // for the next, as the kernel does. Once the chunks are used up, reads fail with `finalError`.
    explicit ScriptedStream(std::vector<std::string> chunks,
                            std::string finalError = std::string(link::endOfStreamText))
        : chunks_(chunks.begin(), chunks.end()), finalError_(std::move(finalError)) {}

    Result<std::size_t> readSome(std::span<char> into) override {
        ++reads;
        if (chunks_.empty()) {
            return fail(finalError_);
        }
        std::string& chunk = chunks_.front();
        const std::size_t count = std::min(chunk.size(), into.size());
        std::copy_n(chunk.begin(), count, into.begin());
        chunk.erase(0, count);
        if (chunk.empty()) {
            chunks_.pop_front();
        }
        return count;
    }

    int reads = 0;

  private:
    std::deque<std::string> chunks_;
    std::string finalError_;
};

}  // namespace tw::testing
