// The connection over a real loopback socket: what a peer that has gone does to its two sides.
#include "link/Connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "core/UniqueFd.h"

namespace tw::link {
namespace {

// A listening socket on an ephemeral loopback port.
class LoopbackListener {
  public:
    LoopbackListener() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        const auto* bound = reinterpret_cast<sockaddr*>(&address);
        ok_ = socket_.valid() && ::bind(socket_.get(), bound, size) == 0 &&
              ::listen(socket_.get(), 1) == 0 &&
              ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &size) == 0;
        port_ = ntohs(address.sin_port);
    }

    bool ok() const { return ok_; }
    std::uint16_t port() const { return port_; }
    UniqueFd accept() { return UniqueFd(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

  private:
    UniqueFd socket_;
    bool ok_ = false;
    std::uint16_t port_ = 0;
};

TEST(Connection, ReadsWhatThePeerSentThenItsCloseAsEof) {
    LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    auto conn = Connection::open("127.0.0.1", listener.port());
    ASSERT_TRUE(conn) << conn.error().text;
    UniqueFd peer = listener.accept();
    ASSERT_EQ(::send(peer.get(), "abc", 3, 0), 3);
    peer.reset();
    std::array<char, 16> buffer{};
    const auto got = conn->readSome(buffer);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(buffer.data(), *got), "abc");
    const auto ended = conn->readSome(buffer);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().text, "EOF");
}

// The arrival is the kernel's stamp of the segment, not the moment of the read: it lies between
// the peer's send and a moment taken before the read was even called.
TEST(Connection, AReadTellsWhenItsBytesArrivedNotWhenTheyWereRead) {
    LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    auto conn = Connection::open("127.0.0.1", listener.port());
    ASSERT_TRUE(conn) << conn.error().text;
    UniqueFd peer = listener.accept();
    // The kernel turns its stamping on a moment after the first socket asks for it: until then
    // a segment comes unstamped, or stamped late, when the receiving side gets to it.
    std::array<char, 16> buffer{};
    bool stamped = false;
    for (int attempt = 0; attempt < 100 && !stamped; ++attempt) {
        ASSERT_EQ(::send(peer.get(), "x", 1, 0), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(conn->readSome(buffer));
        stamped = conn->arrivalOfLastRead().has_value();
    }
    ASSERT_TRUE(stamped) << "no read was stamped";
    const auto beforeTheSend = std::chrono::steady_clock::now();
    ASSERT_EQ(::send(peer.get(), "5\r\n120\r\n", 8, 0), 8);
    // Loopback hands the segment over within the send. The read comes some ms later, as a
    // reader held off would: a read's own moment could not pass for the arrival.
    const auto beforeTheRead = std::chrono::steady_clock::now();
    const auto readLater = std::chrono::milliseconds(5);
    std::this_thread::sleep_for(readLater);
    ASSERT_TRUE(conn->readSome(buffer));
    const auto arrival = conn->arrivalOfLastRead();
    ASSERT_TRUE(arrival);
    // The stamp is carried over by reading the wall and the steady clock one after the other,
    // and a busy machine may hand the segment to the socket's side some 0.5 ms after the send.
    const auto slack = readLater / 2;
    EXPECT_GE(*arrival, beforeTheSend - slack);
    EXPECT_LE(*arrival, beforeTheRead + slack);
}

// SIGPIPE keeps its default here: a write that raised it would end this test program.
TEST(Connection, WritesToAPeerThatHasGoneFailWithoutASignal) {
    LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    auto conn = Connection::open("127.0.0.1", listener.port());
    ASSERT_TRUE(conn) << conn.error().text;
    listener.accept().reset();
    // The first write meets the reset; the ones after it find the connection broken.
    bool failed = false;
    for (int attempt = 0; attempt < 100 && !failed; ++attempt) {
        failed = !conn->writeAll("6\r\nhello\r\n");
    }
    EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace tw::link
