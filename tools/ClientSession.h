// ClientSession: the demo server's side of one connected client, printing what it sends and
// holding what is still to go out to it; the server's thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "LineSplitter.h"
#include "core/UniqueFd.h"
#include "protocol/Wire.h"

namespace tw::demo {

class ClientSession {
  public:
    ClientSession(UniqueFd socket, std::string peer);

    int fd() const { return socket_.get(); }
    const std::string& peer() const { return peer_; }

    // True while part of a frame waits for room in the socket's send buffer.
    bool wantsToWrite() const { return !outbox_.empty(); }

    // Reads what has arrived and prints every complete line; false once the client has gone,
    // which has then been reported.
    bool onReadable();

    void onWritable() { flush(); }

    // Ends the connection in order: the client reads the end of the stream, and what it still
    // sends until it closes its side, or until the grace time is over, is printed.
    void close(std::chrono::milliseconds grace);

    // A frame goes out in one send whenever the socket has room, because the client takes
    // each read as whole lines and would lose a line that a read cuts.
    void send(std::string_view frame);

  private:
    // One non-blocking read, its complete lines printed; the recv(2) result, errno kept.
    ssize_t receive();
    void handleLine(std::string line);
    void reportLeaving(std::string_view how);
    void flush();

    UniqueFd socket_;
    std::string peer_;
    LineSplitter lines_{std::string(protocol::lineEnd)};
    bool greeted_ = false;
    // The code line of a frame whose payload line has not arrived yet.
    std::optional<std::string> code_;
    std::string outbox_;
};

}  // namespace tw::demo
