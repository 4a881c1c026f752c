// relayConsole: sends each line the user types to the server; runs on the relay thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/ByteStream.h"
#include "protocol/Frame.h"

namespace tw::link {

// Reads standard input line by line through one buffer kept for the reader's whole life, so text
// read past one line waits there for the next. Lines may be of any length.
class ConsoleReader {
  public:
    static constexpr std::size_t bufferSize = 4096;

    explicit ConsoleReader(int fd);

    // The text up to and including the next LF; at the end of input whatever came before it,
    // once, then nothing. Read errors count as the end of input; a descriptor left non-blocking
    // is waited on, as a blocking one would be.
    std::optional<std::string> readLine();

  private:
    int fd_;
    std::vector<char> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool ended_ = false;
};

// Relays until standard input ends, then returns without touching the connection again.
// Write failures are ignored: a broken link shows on the main thread's reading side.
void relayConsole(int inputFd, ByteWriter& conn);

}  // namespace tw::link
