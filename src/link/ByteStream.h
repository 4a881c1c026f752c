// ByteReader and ByteWriter: the two directions of a byte stream; each side used by one thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "core/Clock.h"
#include "core/Result.h"

namespace tw::link {

// The error text of a stream that the peer has closed.
inline constexpr std::string_view endOfStreamText = "EOF";

class ByteReader {
  public:
    virtual ~ByteReader() = default;
    // One read: blocks until at least one byte is there, then returns what has arrived, at most
    // into.size() bytes. Never returns 0: the peer's close is the Error endOfStreamText.
    virtual Result<std::size_t> readSome(std::span<char> into) = 0;
    // When the bytes of the last successful readSome reached this host, where the stream can
    // tell: a reader held off after they came (a busy machine) still knows when that was.
    virtual std::optional<TimePoint> arrivalOfLastRead() const { return std::nullopt; }
};

class ByteWriter {
  public:
    virtual ~ByteWriter() = default;
    // Sends all of `bytes`, or fails; never raises a signal.
    virtual Result<void> writeAll(std::string_view bytes) = 0;
};

}  // namespace tw::link
