#include "link/Connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "link/SystemError.h"

namespace tw::link {
namespace {

constexpr int keepAliveSeconds = 15;

void setOption(int fd, int level, int name, int value) {
    // The link works without them, only less responsively: a failure is no reason to stop.
    (void)::setsockopt(fd, level, name, &value, sizeof value);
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
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // An interrupted connect goes on in the background; its outcome is not ours to guess.
        return fail(systemErrorText(errno));
    }
    return Connection(std::move(socket));
}

Result<std::size_t> Connection::readSome(std::span<char> into) {
    for (;;) {
        const ssize_t got = ::recv(socket_.get(), into.data(), into.size(), 0);
        if (got > 0) {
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
