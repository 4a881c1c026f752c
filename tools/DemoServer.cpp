/*
 * Runs a poll loop on one thread that serves one client at a time and takes commands from standard
 * input. open prepares the sockets and the timer; run then announces over UDP and listens until a
 * client connects, which pauses both until it leaves. Commands pass through a queue that runQueued
 * empties while a client is there. A quit that reaches the front of the queue ends the loop, and
 * finishClient then closes the connection.
 */
#include "DemoServer.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "Print.h"
#include "protocol/Frame.h"
#include "protocol/Wire.h"

namespace tw::demo {
namespace {

// How long quit waits for the client to close its side after the end of the stream.
constexpr std::chrono::milliseconds kQuitGrace{2000};

std::string addressText(const sockaddr_in& address) {
    std::array<char, INET_ADDRSTRLEN> text{};
    ::inet_ntop(AF_INET, &address.sin_addr, text.data(), text.size());
    // The port is stored in network byte order; without ntohs, 8080 would print as 36895 on a
    // little-endian machine.
    return std::string(text.data()) + ":" + std::to_string(ntohs(address.sin_port));
}

// The host is expected in network byte order already, the port in the machine's own order.
sockaddr_in socketAddress(in_addr host, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr = host;
    address.sin_port = htons(port);
    return address;
}

Result<UniqueFd> openAnnouncer(bool broadcast) {
    UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
        return fail("cannot open the announcing UDP socket: " + errnoText(errno));
    }
    const int on = 1;
    // Without SO_BROADCAST the kernel refuses to send to a broadcast address.
    if (broadcast && ::setsockopt(socket.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        return fail("cannot allow broadcasts on the announcing socket: " + errnoText(errno));
    }
    return socket;
}

// The hint is appended directly to the error text, so it brings its own full stop and space; other
// errors get an empty one.
std::string bindHint(int error) {
    if (error == EACCES || error == EPERM) {
        return ". Ports below 1024 need root or CAP_NET_BIND_SERVICE: run it with sudo, or grant "
               "it once with: sudo setcap cap_net_bind_service=+ep tickwhistle-demo-server";
    }
    if (error == EADDRINUSE) {
        return ". Another program (or another demo server) holds the port.";
    }
    return {};
}

Result<UniqueFd> openListener(const sockaddr_in& address) {
    // Non-blocking, because a client can vanish between poll and accept, and a blocking accept
    // would then hold up the whole loop.
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid()) {
        return fail("cannot open the listening TCP socket: " + errnoText(errno));
    }
    // A restarted demo server must not wait for the last run's connection to leave TIME_WAIT.
    const int on = 1;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        return fail("cannot set SO_REUSEADDR on the listening socket: " + errnoText(errno));
    }
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Saved first, since building the message may change errno and both the text and the hint
        // need the same value.
        const int error = errno;
        return fail("cannot listen on TCP " + addressText(address) + ": " + errnoText(error) +
                    bindHint(error));
    }
    if (::listen(socket.get(), 4) != 0) {
        return fail("cannot listen on TCP " + addressText(address) + ": " + errnoText(errno));
    }
    return socket;
}

Result<UniqueFd> openTimer() {
    // The monotonic clock keeps the interval steady when the system time is set, and a
    // non-blocking timer lets announce return when nothing has expired.
    UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!timer.valid()) {
        return fail("cannot create the announcement timer: " + errnoText(errno));
    }
    return timer;
}

// Splits the span because the nanosecond field must stay below one second: 1500 ms becomes 1 s and
// 500000000 ns.
timespec toTimespec(std::chrono::milliseconds span) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(span - seconds);
    return timespec{static_cast<time_t>(seconds.count()), static_cast<long>(nanoseconds.count())};
}

}  // namespace

DemoServer::DemoServer(Options options, UniqueFd announcer, UniqueFd listener, UniqueFd timer)
    : options_(std::move(options)),
      announcer_(std::move(announcer)),
      listener_(std::move(listener)),
      timer_(std::move(timer)),
      consoleIsTerminal_(::isatty(STDIN_FILENO) == 1) {}

// The first failure ends the set-up with its own message. The timer is created but not armed here,
// so no announcement goes out before the port is listening.
Result<DemoServer> DemoServer::open(const Options& options) {
    auto announcer = openAnnouncer(options.broadcast);
    if (!announcer) {
        return fail(announcer.error().text);
    }
    // Loopback is enough while the announcements stay on this machine; once they go out to a
    // network, clients there connect to this machine's network address.
    const in_addr listenHost{htonl(options.broadcast ? INADDR_ANY : INADDR_LOOPBACK)};
    auto listener = openListener(socketAddress(listenHost, protocol::serverPort));
    if (!listener) {
        return fail(listener.error().text);
    }
    auto timer = openTimer();
    if (!timer) {
        return fail(timer.error().text);
    }
    return DemoServer(options, std::move(*announcer), std::move(*listener), std::move(*timer));
}

Result<void> DemoServer::run() {
    const sockaddr_in target = socketAddress(options_.announceTo, protocol::discoveryPort);
    printLine("demo server: announcing to UDP " + addressText(target) + " every " +
              std::to_string(options_.interval.count()) + " ms, listening on TCP port " +
              std::to_string(protocol::serverPort) + "; type 'help' for commands");
    setAnnouncing(true);

    while (!quitting_) {
        // Built afresh each round, because the handlers can gain or lose the client, leave output
        // waiting or close the console.
        std::vector<pollfd> polled;
        if (consoleOpen_ && ownsConsole()) {
            polled.push_back({STDIN_FILENO, POLLIN, 0});
        }
        if (client_) {
            // POLLOUT is asked for only while output waits; an idle socket nearly always has room,
            // and poll would return at once every time.
            const short clientEvents = client_->wantsToWrite() ? POLLIN | POLLOUT : POLLIN;
            polled.push_back({client_->fd(), clientEvents, 0});
        } else {
            // Further clients wait in the listen backlog while one is served.
            polled.push_back({listener_.get(), POLLIN, 0});
            polled.push_back({timer_.get(), POLLIN, 0});
        }
        if (::poll(polled.data(), polled.size(), -1) < 0) {
            // A signal starts a new round, which also checks again who owns the console.
            if (errno == EINTR) {
                continue;
            }
            return fail("waiting for events failed: " + errnoText(errno));
        }
        for (const pollfd& entry : polled) {
            // Once one handler has set quitting_, the remaining events of this round are left
            // alone.
            if (entry.revents == 0 || quitting_) {
                continue;
            }
            if (entry.fd == timer_.get()) {
                announce();
            } else if (entry.fd == listener_.get()) {
                acceptClient();
            } else if (entry.fd == STDIN_FILENO) {
                readConsole();
            } else if (client_ && entry.fd == client_->fd()) {
                if ((entry.revents & POLLOUT) != 0) {
                    client_->onWritable();
                }
                // POLLHUP and POLLERR arrive without being asked for. Masking out just POLLOUT
                // passes them to onReadable, whose read finds the end or the error.
                if ((entry.revents & ~POLLOUT) != 0 && !client_->onReadable()) {
                    dropClient();
                }
            }
        }
    }
    finishClient();
    return {};
}

void DemoServer::announce() {
    std::uint64_t expirations = 0;
    // Reading clears the expiry count, and several missed expiries still make one announcement. If
    // a client was accepted earlier in the same round, stopping the timer has reset the count, so
    // this read fails and nothing is sent.
    if (::read(timer_.get(), &expirations, sizeof expirations) < 0) {
        return;
    }
    const sockaddr_in target = socketAddress(options_.announceTo, protocol::discoveryPort);
    const ssize_t sent = ::sendto(announcer_.get(), protocol::discoveryHeader.data(),
                                  protocol::discoveryHeader.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&target), sizeof target);
    if (sent < 0) {
        std::string error = errnoText(errno);
        // The same error is printed once rather than at each interval. A successful send clears
        // the stored text, so a later return of the error is reported again.
        if (error != lastAnnounceError_) {
            printLine("announcing to " + addressText(target) + " failed: " + error);
            lastAnnounceError_ = std::move(error);
        }
        return;
    }
    lastAnnounceError_.clear();
}

void DemoServer::setAnnouncing(bool on) {
    // All zeros disarm the timer. That is why the immediate first announcement below uses one
    // nanosecond and not zero.
    itimerspec schedule{};
    if (on) {
        // The first announcement goes at once, so a waiting client connects without delay.
        schedule.it_value = timespec{0, 1};
        schedule.it_interval = toTimespec(options_.interval);
    }
    if (::timerfd_settime(timer_.get(), 0, &schedule, nullptr) != 0) {
        printLine("cannot " + std::string(on ? "start" : "stop") +
                  " the announcement timer: " + errnoText(errno));
    }
}

void DemoServer::acceptClient() {
    sockaddr_in peer{};
    socklen_t peerSize = sizeof peer;
    UniqueFd socket(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &peerSize,
                              SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!socket.valid()) {
        // A client that has already gone is no error worth printing. In either case the timer is
        // untouched and announcing goes on.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            printLine("accepting a client failed: " + errnoText(errno));
        }
        return;
    }
    // Every instruction frame should reach the client at once, not wait for the next one.
    const int on = 1;
    if (::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        printLine("cannot set TCP_NODELAY for the client: " + errnoText(errno));
    }
    setAnnouncing(false);
    client_.emplace(std::move(socket), addressText(peer));
    printLine("client connected from " + client_->peer() + "; announcing paused");
    // The welcome line goes out before any frame, then the configured first command, then whatever
    // was queued while nobody was connected.
    client_->send(std::string(protocol::welcomeLine) + std::string(protocol::lineEnd));
    if (options_.onConnect) {
        client_->send(options_.onConnect->frame);
        printLine("sent: " + options_.onConnect->text);
    }
    // The queue may hold a quit behind its last command, in which case the loop ends right after
    // this client has been sent the commands before it.
    quitting_ = runQueued();
}

void DemoServer::dropClient() {
    client_.reset();
    printLine("announcing again, waiting for the next client");
    // Arming the timer again also announces at once, so the next client need not wait for a full
    // interval.
    setAnnouncing(true);
}

bool DemoServer::ownsConsole() {
    // A terminal belongs to its foreground job: a read from the background would stop the whole
    // server (SIGTTIN) while a client waits for its beat. Started with '&' it just serves; fg
    // wakes the wait (SIGCONT), and the next round takes the console.
    bool owned = true;
    if (consoleIsTerminal_) {
        const pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
        // A terminal that is not the controlling one never stops its reader: any job may read.
        owned = foreground == ::getpgrp() || (foreground < 0 && errno == ENOTTY);
    }
    // Called in every round while the console is open, so it prints only when the ownership
    // changes.
    if (owned != consoleOwned_) {
        consoleOwned_ = owned;
        printLine(owned ? "console: in the foreground, reading commands"
                        : "console: in the background, not reading this terminal; serving on "
                          "(fg brings it back to take commands)");
    }
    return owned;
}

void DemoServer::readConsole() {
    // Asked again because the job may have gone to the background while poll was waiting.
    if (!ownsConsole()) {
        return;
    }
    std::array<char, 4096> chunk{};
    const ssize_t got = ::read(STDIN_FILENO, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) {
        return;
    }
    if (got <= 0) {
        // At the end of input poll would report the descriptor as ready in every round, so it is
        // left out from now on. Read errors other than EINTR end the console in the same way.
        consoleOpen_ = false;
        // A last line without its line end is still a command.
        const std::string last(consoleLines_.unfinished());
        consoleLines_.clear();
        if (!last.empty()) {
            handleConsoleLine(last);
        }
        if (quitting_) {
            return;
        }
        // A quit can still be queued here when it stands behind commands that wait for a client.
        const bool quitQueued = std::any_of(queued_.begin(), queued_.end(), [](const Command& c) {
            return c.kind == Command::Kind::quit;
        });
        printLine(quitQueued ? "console input ended; quitting once the queued commands have run"
                             : "console input ended; serving on (Ctrl-C stops the server)");
        return;
    }
    consoleLines_.feed(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
    // Lines after a quit that took effect are not run.
    while (!quitting_) {
        auto line = consoleLines_.next();
        if (!line) {
            break;
        }
        handleConsoleLine(*line);
    }
}

void DemoServer::handleConsoleLine(std::string_view line) {
    // A line that does not parse prints its hint and never enters the queue.
    auto command = parseCommand(line);
    if (!command) {
        printLine(command.error().text);
        return;
    }
    switch (command->kind) {
        case Command::Kind::blank:
            return;
        case Command::Kind::help:
            printLine(commandSummary());
            return;
        case Command::Kind::send:
            // Only the notice depends on the client; the command is queued in both cases and sent
            // below if someone is connected.
            if (!client_) {
                printLine("no client connected; '" + command->text +
                          "' will be sent once one connects");
            }
            break;
        case Command::Kind::quit:
            // Commands remain queued only while no client is connected, so with a client quit
            // takes effect at once.
            if (queued_.empty()) {
                break;
            }
            // Someone at a terminal who types quit means now; a script means after its
            // earlier lines, which is what lets it end a scripted session.
            if (consoleIsTerminal_) {
                printLine("quitting; " + std::to_string(queued_.size()) +
                          " queued command(s) not sent");
                // With the queue emptied, the quit added below stands at the front and runQueued
                // acts on it immediately.
                queued_.clear();
            } else {
                printLine("quit waits for the " + std::to_string(queued_.size()) +
                          " command(s) before it");
            }
            break;
    }
    queued_.push_back(std::move(*command));
    quitting_ = runQueued();
}

// Works from the front and returns true when it meets a quit. With no client, tempo 120 followed
// by quit from a script both wait; once a client connects, the tempo frame is sent and removed,
// and then the quit ends the loop.
bool DemoServer::runQueued() {
    while (!queued_.empty()) {
        const Command& command = queued_.front();
        if (command.kind == Command::Kind::quit) {
            return true;
        }
        if (!client_) {
            return false;
        }
        client_->send(command.frame);
        printLine("sent: " + command.text);
        // Removed last, because command refers to the element inside the queue.
        queued_.pop_front();
    }
    return false;
}

void DemoServer::finishClient() {
    if (!client_) {
        return;
    }
    // This can block for up to the 2000 ms of grace. The session object is kept until after the
    // message, which still needs the peer's address.
    client_->close(kQuitGrace);
    printLine("closed the connection to " + client_->peer());
    client_.reset();
}

}  // namespace tw::demo
