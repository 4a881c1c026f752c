#include "link/Connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <sys/time.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "link/SystemError.h"

namespace tw::link {
namespace {

constexpr int keepAliveSeconds = 15;

void setOption(int fd, int level, int name, int value) {
    // The link works without them, only less responsively: a failure is no reason to stop.
    (void)::setsockopt(fd, level, name, &value, sizeof value);
}

// The kernel's stamp is on the wall clock; the client's time is the steady clock. Both are read
// now, so the stamp's age carries over; a wall clock that stepped back since gives no age.
std::optional<TimePoint> arrivalIn(const msghdr& message) {
    for (const cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(header))) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_TIMESTAMP) {
            continue;
        }
        timeval stamp{};
        std::memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
        timespec wall{};
        ::clock_gettime(CLOCK_REALTIME, &wall);
        const auto steadyNow = std::chrono::steady_clock::now();
        const auto age = std::chrono::seconds(wall.tv_sec - stamp.tv_sec) +
                         std::chrono::nanoseconds(wall.tv_nsec) -
                         std::chrono::microseconds(stamp.tv_usec);
        if (age < std::chrono::nanoseconds::zero()) {
            return steadyNow;
        }
        return steadyNow - age;
    }
    return std::nullopt;
}

}  // namespace

Result<Connection> Connection::open(const std::string& host, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        return fail("invalid IPv4 address " + host);
    }
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
        return fail(systemErrorText(errno));
    }
    setOption(socket.get(), IPPROTO_TCP, TCP_NODELAY, 1);
    setOption(socket.get(), SOL_SOCKET, SO_KEEPALIVE, 1);
    setOption(socket.get(), IPPROTO_TCP, TCP_KEEPIDLE, keepAliveSeconds);
    setOption(socket.get(), IPPROTO_TCP, TCP_KEEPINTVL, keepAliveSeconds);
    // When a tempo came, not when the main thread got round to it, is the beat's time.
    setOption(socket.get(), SOL_SOCKET, SO_TIMESTAMP, 1);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // An interrupted connect goes on in the background; its outcome is not ours to guess.
        return fail(systemErrorText(errno));
    }
    return Connection(std::move(socket));
}

Result<std::size_t> Connection::readSome(std::span<char> into) {
    for (;;) {
        iovec bytes{into.data(), into.size()};
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(timeval))> control{};
        msghdr message{};
        message.msg_iov = &bytes;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        const ssize_t got = ::recvmsg(socket_.get(), &message, 0);
        if (got > 0) {
            lastArrival_ = arrivalIn(message);
            return static_cast<std::size_t>(got);
        }
        if (got == 0) {
            return fail(std::string(endOfStreamText));
        }
        if (errno != EINTR) {
            return fail(systemErrorText(errno));
        }
    }
}

Result<void> Connection::writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: a peer that has gone must show as an error here, never as SIGPIPE.
        const ssize_t sent = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(systemErrorText(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

void Connection::close() {
    ::shutdown(socket_.get(), SHUT_RDWR);
}

}  // namespace tw::link
