// ByteReader and ByteWriter: the two directions of a byte stream; each side used by one thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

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
};

class ByteWriter {
  public:
    virtual ~ByteWriter() = default;
    // Sends all of `bytes`, or fails; never raises a signal.
    virtual Result<void> writeAll(std::string_view bytes) = 0;
};

}  // namespace tw::link
