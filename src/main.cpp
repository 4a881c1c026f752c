// The driver: runs the client's phases in order on the main thread and ends the process.
#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "click/ClickLoop.h"
#include "click/ClickSound.h"
#include "click/Clock.h"
#include "click/Metronome.h"
#include "link/Connection.h"
#include "link/Console.h"
#include "link/ConsoleRelay.h"
#include "link/LineBuffer.h"
#include "link/ServerFinder.h"
#include "link/ServerSession.h"

namespace {

using tw::link::writeErr;
using tw::link::writeOut;

// The background threads hold references into this frame and are never joined, so the process
// ends here without unwinding; everything it holds goes with it.
[[noreturn]] void endProcess(int status) {
    std::_Exit(status);
}

[[noreturn]] void fatal(const tw::Error& error) {
    writeErr(error.text + "\n");
    endProcess(2);
}

template <class Body>
void startNamedThread(const char* name, Body body) {
    std::thread([name, body]() mutable {
        pthread_setname_np(pthread_self(), name);
        body();
    }).detach();
}

[[noreturn]] void run() {
    // Console writes are best effort: a reader that closed our standard output must not end the
    // beat, so a write there fails quietly instead of raising SIGPIPE. (The connection never
    // raises it either: its writes say so themselves.)
    std::signal(SIGPIPE, SIG_IGN);
    writeOut("Marrowfent v1.0 Tickwhistle\n\n");

    auto host = tw::link::findServer();
    if (!host) {
        fatal(host.error());
    }

    auto conn = tw::link::connectToServer(*host);
    if (!conn) {
        endProcess(0);
    }
    auto lines = tw::link::createLineBuffer();
    if (auto greeted = tw::link::greetServer(*conn, lines); !greeted) {
        fatal(greeted.error());
    }

    auto click = tw::click::ClickSound::load();
    if (!click) {
        fatal(click.error());
    }

    tw::click::SteadyClock clock;
    tw::click::Metronome metronome(clock, *click);

    startNamedThread("tw-click", [&] { tw::click::clickLoop(metronome, click->player()); });
    startNamedThread("tw-relay", [&] { tw::link::relayConsole(STDIN_FILENO, *conn); });

    tw::link::runInstructionLoop(*conn, lines, metronome);

    if (auto closed = click->close(); !closed) {
        fatal(tw::Error{"player.Close failed: " + closed.error().text});
    }
    conn->close();
    endProcess(0);
}

}  // namespace

int main() {
    run();
}
