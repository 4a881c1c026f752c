// DemoServer: a stand-in metronome server for trying the client on one machine: it announces
// itself, serves one client at a time and turns console lines into instructions; one thread.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "ClientSession.h"
#include "Command.h"
#include "LineSplitter.h"
#include "core/Result.h"
#include "core/UniqueFd.h"

namespace tw::demo {

class DemoServer {
  public:
    struct Options {
        // Where the discovery datagram goes; loopback unless a network was asked for.
        in_addr announceTo{htonl(INADDR_LOOPBACK)};
        bool broadcast = false;
        std::chrono::milliseconds interval{1000};
        // Sent to every client right after the welcome, so the beat starts as it connects.
        std::optional<Command> onConnect;
    };

    // Opens the announcing socket, the listening socket on TCP port 187 and the timer that
    // paces the announcements; the failure text says what the user can do about it.
    static Result<DemoServer> open(const Options& options);

    // Serves until a quit command has run, or until the wait itself fails.
    Result<void> run();

  private:
    DemoServer(Options options, UniqueFd announcer, UniqueFd listener, UniqueFd timer);

    void announce();
    void setAnnouncing(bool on);
    void acceptClient();
    void dropClient();
    // True unless the console is a terminal that another job holds; says so when that changes.
    bool ownsConsole();
    void readConsole();
    void handleConsoleLine(std::string_view line);
    // Runs queued commands in order while they can run; true once quit is reached.
    bool runQueued();
    void finishClient();

    Options options_;
    UniqueFd announcer_;
    UniqueFd listener_;
    UniqueFd timer_;
    std::optional<ClientSession> client_;
    bool consoleIsTerminal_;
    bool consoleOwned_ = true;
    bool consoleOpen_ = true;
    LineSplitter consoleLines_{"\n"};
    // Commands wait here, in the order given, until a client is there to receive them.
    std::deque<Command> queued_;
    bool quitting_ = false;
    // Repeating the same failure once a second would bury everything else on the console.
    std::string lastAnnounceError_;
};

}  // namespace tw::demo
