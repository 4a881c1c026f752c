/*
 * Handles one client's connection without blocking, except in close. Received bytes pass through a
 * line splitter to handleLine, which takes the first line as the greeting and the following ones
 * in pairs of code and payload. Outgoing frames gather in outbox_, and flush sends as much as the
 * socket takes; the owner calls onWritable for the remainder while wantsToWrite is true.
 */
#include "ClientSession.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <utility>

#include "Print.h"

namespace tw::demo {

ClientSession::ClientSession(UniqueFd socket, std::string peer)
    : socket_(std::move(socket)), peer_(std::move(peer)) {}

ssize_t ClientSession::receive() {
    std::array<char, 4096> chunk{};
    const ssize_t got = ::recv(socket_.get(), chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (got > 0) {
        lines_.feed(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
        // One read may bring several lines or none; an incomplete one stays in the splitter until
        // later bytes finish it.
        while (auto line = lines_.next()) {
            handleLine(std::move(*line));
        }
    }
    return got;
}

bool ClientSession::onReadable() {
    const ssize_t got = receive();
    if (got > 0) {
        return true;
    }
    if (got == 0) {
        reportLeaving("client left");
        return false;
    }
    // These errors mean that there was nothing to read this time, so the session goes on.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return true;
    }
    reportLeaving("client connection lost: " + errnoText(errno));
    return false;
}

void ClientSession::close(std::chrono::milliseconds grace) {
    // Queued output has to go first, since nothing can be sent once the write side is shut.
    flush();
    ::shutdown(socket_.get(), SHUT_WR);
    // The client answers the end of the stream by closing its side. Waiting for that keeps its
    // last lines, and closing after it means no unread bytes make the kernel reset the link.
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (true) {
        // Rounding up turns a remaining 0.4 ms into 1 ms; rounded down it would be 0 and end the
        // wait early. The deadline is fixed, so a client that keeps sending cannot extend it.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{socket_.get(), POLLIN, 0};
        const int ready =
            left.count() > 0 ? ::poll(&readable, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            printLine("client " + peer_ + " did not close its side in time");
            break;
        }
        const ssize_t got = receive();
        if (got == 0) {
            reportLeaving("client left");
            break;
        }
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            reportLeaving("client connection lost: " + errnoText(errno));
            break;
        }
    }
    socket_.reset();
}

void ClientSession::handleLine(std::string line) {
    if (!greeted_) {
        greeted_ = true;
        printLine("client says hello: " + line);
        return;
    }
    if (!code_) {
        code_ = std::move(line);
        return;
    }
    if (*code_ == std::to_string(protocol::printCode)) {
        printLine("message: " + line);
    } else {
        printLine("frame with code '" + *code_ + "': " + line);
    }
    code_.reset();
}

void ClientSession::reportLeaving(std::string_view how) {
    std::string report(how);
    report += " (" + peer_ + ")";
    if (code_) {
        report += "; code line '" + *code_ + "' came without its payload";
    }
    if (!lines_.unfinished().empty()) {
        report += "; unfinished line dropped: '" + std::string(lines_.unfinished()) + "'";
    }
    if (!greeted_) {
        report += "; it never said hello";
    }
    printLine(report);
}

void ClientSession::send(std::string_view frame) {
    // Appending behind bytes that still wait keeps the frames in order.
    outbox_.append(frame);
    flush();
}

void ClientSession::flush() {
    while (!outbox_.empty()) {
        const ssize_t sent =
            ::send(socket_.get(), outbox_.data(), outbox_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return;
            }
            // A broken connection shows on the reading side as well, which ends the session.
            printLine("send to client failed: " + errnoText(errno));
            // Dropping the output makes wantsToWrite false, so the poll loop stops asking for room
            // on a broken socket.
            outbox_.clear();
            return;
        }
        // A send may take only part: if 300 of 500 bytes go out, the other 200 stay at the front
        // for the next turn.
        outbox_.erase(0, static_cast<std::size_t>(sent));
    }
}

}  // namespace tw::demo
