/*
 * Learns where the server is from a single UDP datagram: a socket bound to the port blocks until
 * one arrives, its bytes are compared with the expected header, and the sender's address becomes
 * the result. The first datagram settles the outcome, so a wrong header ends the search instead of
 * waiting for another.
 */
#include "link/ServerFinder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <string>

#include "core/UniqueFd.h"
#include "link/SystemError.h"

namespace tw::link {
namespace {

constexpr std::size_t receiveBufferSize = 1024;

// No address or port reuse: while another socket holds the port, a second client must fail
// at once rather than share the announcements.
Result<UniqueFd> openFinderSocket(std::uint16_t port) {
    UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
        return fail("socket");
    }
    const int on = 1;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        return fail("setsockopt");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return fail("bind");
    }
    return socket;
}

std::string addressText(const sockaddr_in& address) {
    // INET_ADDRSTRLEN is 16: the longest dotted form, 15 characters, and its terminating NUL.
    std::array<char, INET_ADDRSTRLEN> host{};
    ::inet_ntop(AF_INET, &address.sin_addr, host.data(), host.size());
    return std::string(host.data()) + ":" + std::to_string(ntohs(address.sin_port));
}

}  // namespace

Result<FoundServer, DiscoveryFailure> findServer(std::uint16_t port) {
    auto socket = openFinderSocket(port);
    if (!socket) {
        // Whichever step failed, the caller sees one kind with no detail; the step's name is
        // dropped here.
        return Unexpected(DiscoveryFailure{DiscoveryFailure::Kind::portUnavailable, {}});
    }

    std::array<char, receiveBufferSize> datagram{};
    sockaddr_in sender{};
    ssize_t received = -1;
    do {
        // recvfrom overwrites the size with the address's real length, so each retry sets it
        // afresh.
        socklen_t senderSize = sizeof sender;
        // Without MSG_TRUNC a longer datagram yields its first bytes, which is what we report.
        received = ::recvfrom(socket->get(), datagram.data(), datagram.size(), 0,
                              reinterpret_cast<sockaddr*>(&sender), &senderSize);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        return Unexpected(
            DiscoveryFailure{DiscoveryFailure::Kind::receiveFailed, systemErrorText(errno)});
    }

    // An empty datagram gives 0, not an error, and is compared like any other.
    const std::string_view header(datagram.data(), static_cast<std::size_t>(received));
    if (header != protocol::discoveryHeader) {
        return Unexpected(
            DiscoveryFailure{DiscoveryFailure::Kind::wrongHeader, std::string(header)});
    }
    std::string found = addressText(sender);
    // Dotted IPv4 text holds no colon, so the first one ends the host; this copy must precede the
    // move of `found` below.
    std::string host = found.substr(0, found.find(':'));
    return FoundServer{std::move(found), std::move(host)};
}

}  // namespace tw::link
