// Connection: the TCP stream to the server; the main thread reads while the relay thread writes.
#pragma once

#include <cstdint>
#include <string>

#include "core/Result.h"
#include "core/UniqueFd.h"
#include "link/ByteStream.h"

namespace tw::link {

class Connection final : public ByteReader, public ByteWriter {
  public:
    // A blocking connect with no time limit of our own; Nagle off, keep-alive probing on.
    static Result<Connection> open(const std::string& host, std::uint16_t port);

    Connection(Connection&&) = default;
    Connection& operator=(Connection&&) = default;

    // The kernel stamps each segment as it comes in (SO_TIMESTAMP, to the microsecond, which
    // emulators pass on too); a read gives the stamp of the last segment it took, on the steady
    // clock.
    Result<std::size_t> readSome(std::span<char> into) override;
    std::optional<TimePoint> arrivalOfLastRead() const override { return lastArrival_; }
    Result<void> writeAll(std::string_view bytes) override;

    // Ends both directions: the relay thread may still be writing, so its next write fails
    // instead of reaching a reused descriptor. The descriptor itself goes with the object.
    void close();

  private:
    explicit Connection(UniqueFd socket) : socket_(std::move(socket)) {}
    UniqueFd socket_;
    std::optional<TimePoint> lastArrival_;
};

}  // namespace tw::link
