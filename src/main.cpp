// The driver: runs the client's phases in order on the main thread and ends the process.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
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
#include "protocol/Instruction.h"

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

// Whatever is thrown, on any thread, ends the client the way any other fatal error does, rather
// than by an abort. Installed first thing, so it covers the set-up as well as every thread.
[[noreturn]] void endOnUncaught() {
    std::string text = "unexpected failure";
    if (const auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& thrown) {
            text = thrown.what();
        } catch (...) {
            // Not a std::exception: it carries no text of its own.
        }
    }
    fatal(tw::Error{text});
}

// A standard descriptor left closed by whoever started us would go to the next descriptor
// opened, a socket among them: our console texts would then reach the server, or the relay
// would read the server's stream. /dev/null holds each such number for the life of the process.
void occupyStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free number is taken, and every lower one is open by now: it is `fd`.
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

// What each instruction of the server does to this client.
void carryOut(const tw::protocol::Instruction& instruction, tw::click::Metronome& metronome) {
    using Kind = tw::protocol::Instruction::Kind;
    switch (instruction.kind) {
        case Kind::tempo:
            metronome.setTempo(instruction.tempo);
            break;
        case Kind::stop:
            metronome.stop();
            break;
        case Kind::print:
            writeOut(instruction.text + "\n");
            break;
        case Kind::ignored:
            break;
    }
}

template <class Body>
void startNamedThread(const char* name, Body body) {
    std::thread([name, body]() mutable {
        pthread_setname_np(pthread_self(), name);
        body();
    }).detach();
}

[[noreturn]] void run() {
    occupyStandardDescriptors();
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

    tw::link::runInstructionLoop(*conn, lines, [&](const tw::protocol::Instruction& instruction) {
        carryOut(instruction, metronome);
    });

    if (auto closed = click->close(); !closed) {
        fatal(tw::Error{"player.Close failed: " + closed.error().text});
    }
    conn->close();
    endProcess(0);
}

}  // namespace

int main() {
    std::set_terminate(&endOnUncaught);
    try {
        run();
    } catch (...) {
        endOnUncaught();
    }
}
