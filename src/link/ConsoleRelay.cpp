#include "link/ConsoleRelay.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tw::link {
namespace {

// Blocks until `fd` has input, or its end or an error, for the next read to find. False when the
// wait itself cannot be made.
bool waitForInput(int fd) {
    pollfd watched{fd, POLLIN, 0};
    for (;;) {
        if (::poll(&watched, 1, -1) >= 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

}  // namespace

ConsoleReader::ConsoleReader(int fd) : fd_(fd), buffer_(bufferSize) {}

std::optional<std::string> ConsoleReader::readLine() {
    std::string line;
    while (!ended_) {
        const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(start_);
        const auto last = buffer_.begin() + static_cast<std::ptrdiff_t>(end_);
        const auto newline = std::find(first, last, '\n');
        if (newline != last) {
            line.append(first, newline + 1);
            start_ = static_cast<std::size_t>(newline + 1 - buffer_.begin());
            return line;
        }
        line.append(first, last);
        start_ = end_ = 0;
        const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // A launcher may hand us its input left non-blocking: no input yet, not the end of it.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitForInput(fd_)) {
            continue;
        }
        if (got <= 0) {
            // A broken input would fail again at once: treat it as the end rather than spin.
            ended_ = true;
            break;
        }
        end_ = static_cast<std::size_t>(got);
    }
    if (line.empty()) {
        return std::nullopt;
    }
    return line;
}

void relayConsole(int inputFd, ByteWriter& conn) {
    ConsoleReader input(inputFd);
    while (auto typed = input.readLine()) {
        if (auto frame = protocol::messageFrame(*typed)) {
            (void)conn.writeAll(*frame);
        }
    }
}

}  // namespace tw::link
