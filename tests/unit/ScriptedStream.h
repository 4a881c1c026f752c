// ScriptedStream: a ByteReader that delivers chunks as scripted, then fails; test thread only.
#pragma once

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "link/ByteStream.h"

namespace tw::testing {

class ScriptedStream final : public link::ByteReader {
  public:
    // Each chunk is what one read finds waiting; a chunk larger than the read takes is left over
    // for the next, as the kernel does. Once the chunks are used up, reads fail with `finalError`.
    explicit ScriptedStream(const std::vector<std::string>& chunks,
                            std::string finalError = std::string(link::endOfStreamText))
        : finalError_(std::move(finalError)) {
        for (const auto& chunk : chunks) {
            chunks_.push_back({chunk, std::nullopt});
        }
    }

    // The same, each chunk stamped with when it arrived.
    explicit ScriptedStream(const std::vector<std::pair<std::string, TimePoint>>& chunks,
                            std::string finalError = std::string(link::endOfStreamText))
        : finalError_(std::move(finalError)) {
        for (const auto& [bytes, arrival] : chunks) {
            chunks_.push_back({bytes, arrival});
        }
    }

    Result<std::size_t> readSome(std::span<char> into) override {
        ++reads;
        if (chunks_.empty()) {
            return fail(finalError_);
        }
        Chunk& chunk = chunks_.front();
        const std::size_t count = std::min(chunk.bytes.size(), into.size());
        std::copy_n(chunk.bytes.begin(), count, into.begin());
        chunk.bytes.erase(0, count);
        lastArrival_ = chunk.arrival;
        if (chunk.bytes.empty()) {
            chunks_.pop_front();
        }
        return count;
    }

    std::optional<TimePoint> arrivalOfLastRead() const override { return lastArrival_; }

    int reads = 0;

  private:
    struct Chunk {
        std::string bytes;
        std::optional<TimePoint> arrival;
    };
    std::deque<Chunk> chunks_;
    std::string finalError_;
    std::optional<TimePoint> lastArrival_;
};

}  // namespace tw::testing
