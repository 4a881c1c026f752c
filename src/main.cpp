// The driver: runs the client's phases in order on the main thread and ends the process.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "click/ClickLoop.h"
#include "click/ClickSound.h"
#include "click/Metronome.h"
#include "core/Clock.h"
#include "core/Threads.h"
#include "device/AlsaDevice.h"
#include "link/Connection.h"
#include "link/Console.h"
#include "link/ConsoleRelay.h"
#include "link/LineBuffer.h"
#include "link/ServerFinder.h"
#include "link/ServerSession.h"
#include "output/AudioOutput.h"
#include "protocol/Instruction.h"
#include "realtime/RealtimeKit.h"

namespace {

using tw::link::writeErr;
using tw::link::writeOut;

// The background threads hold references into this frame and are never joined, so the process
// ends here without unwinding; everything it holds goes with it.
[[noreturn]] void endProcess(int status) {
    std::_Exit(status);
}

[[noreturn]] void fatal(const std::string& message) {
    writeErr(message + "\n");
    endProcess(2);
}

// Every console text and fatal message of the client is worded here, from the kinds and details
// the phases report.

std::string discoveryMessage(const tw::link::DiscoveryFailure& failure) {
    using Kind = tw::link::DiscoveryFailure::Kind;
    switch (failure.kind) {
        case Kind::portUnavailable:
            return "Finder port could not be opened!";
        case Kind::wrongHeader:
            return "Broadcast header is incorrect! Header was " + failure.detail;
        case Kind::receiveFailed:
            break;
    }
    return failure.detail;
}

std::string greetingMessage(const tw::link::GreetingFailure& failure) {
    if (failure.kind == tw::link::GreetingFailure::Kind::wrongWelcome) {
        return "Handshake failed! Message: " + failure.detail;
    }
    return failure.detail;
}

std::string clickMessage(const tw::click::ClickFailure& failure) {
    using Kind = tw::click::ClickFailure::Kind;
    switch (failure.kind) {
        // The operation's name says what was being done, in the user's terms; the reason after
        // it is the decoder's or the output's own.
        case Kind::decoderRefused:
            return std::string("Reading the click file ") + tw::click::clickFilePath +
                   " as MP3 failed: " + failure.detail;
        case Kind::outputUnavailable:
            return "Starting the sound failed: " + failure.detail;
        case Kind::fileUnreadable:
            break;
    }
    return "Click file could not be opened!";
}

std::string loopEndMessage(const tw::link::LoopEnd& end) {
    using Kind = tw::link::LoopEnd::Kind;
    switch (end.kind) {
        case Kind::illegalInstruction:
            return "Illegal instruction! Error: " + end.detail + "\n";
        case Kind::payloadLost:
            return "Stream interrupted, couldn't receive payload! Error: " + end.detail + "\n";
        case Kind::instructionLost:
            break;
    }
    // This one alone ends without a line end.
    return "Stream interrupted, couldn't receive instruction! Error: " + end.detail;
}

// Whatever is thrown, on any thread, ends the client the way any other fatal error does, rather
// than by an abort. Installed first thing, so it covers the set-up as well as every thread.
// Nothing of ours catches what reaches it, so it runs where the exception was thrown, with the
// exception still the current one.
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
    fatal(text);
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

// The user hears of the sound device from here: once when it is lost, once when it is back. On
// standard error, since standard output carries only the server's texts and the link's own.
class SoundNews final : public tw::output::DeviceEvents {
  public:
    void soundLost(const std::string& why) override {
        writeErr("Sound lost: " + why + " (trying to get it back)\n");
    }
    void soundBack(const std::string& /*device*/) override { writeErr("Sound is back\n"); }
};

// What each instruction of the server does to this client.
void carryOut(const tw::protocol::Instruction& instruction, std::optional<tw::TimePoint> arrived,
              tw::click::Metronome& metronome) {
    using Kind = tw::protocol::Instruction::Kind;
    switch (instruction.kind) {
        case Kind::tempo:
            metronome.setTempo(instruction.tempo, arrived);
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

[[noreturn]] void run() {
    occupyStandardDescriptors();
    tw::link::setUpConsole();
    // Console writes are best effort: a reader that closed our standard output must not end the
    // beat, so a write there fails quietly instead of raising SIGPIPE. (The connection never
    // raises it either: its writes say so themselves.)
    std::signal(SIGPIPE, SIG_IGN);
    writeOut("Marrowfent v1.0 Tickwhistle\n\n");

    writeOut("Searching for server...\n");
    auto server = tw::link::findServer();
    if (!server) {
        fatal(discoveryMessage(server.error()));
    }
    writeOut("Server found at: " + server->sender + "\n");

    auto conn = tw::link::connectToServer(server->host);
    if (!conn) {
        writeOut("Couldn't connect to server! Error: " + conn.error().text + "\n");
        endProcess(0);
    }
    auto lines = tw::link::createLineBuffer();
    if (auto greeted = tw::link::greetServer(*conn, lines); !greeted) {
        fatal(greetingMessage(greeted.error()));
    }
    writeOut("Connected to server!\n\n");

    // The platform's parts, chosen here once: the monotonic clock, the system's threads (with
    // real time from the desktop's broker where the process may not take it itself) and the
    // sound device of ALSA.
    tw::SteadyClock clock;
    tw::realtime::RealtimeKit realtimeKit(clock);
    tw::SystemThreads threads(realtimeKit);
    const auto openAlsa =
        [&clock](
            unsigned rate, std::size_t bufferFrames,
            tw::device::DeviceSearch search) -> tw::Result<std::unique_ptr<tw::device::PcmDevice>> {
        auto device = tw::device::AlsaDevice::open(rate, bufferFrames, clock, search);
        if (!device) {
            return tw::Unexpected(device.error());
        }
        return std::unique_ptr<tw::device::PcmDevice>(std::move(*device));
    };
    SoundNews news;
    auto click = tw::click::ClickSound::load(tw::click::clickFilePath, tw::output::OutputSettings{},
                                             [&](const tw::output::OutputSettings& settings) {
                                                 return tw::output::AudioOutput::create(
                                                     settings, openAlsa, clock, threads, news);
                                             });
    if (!click) {
        fatal(clickMessage(click.error()));
    }

    tw::click::Metronome metronome(clock, *click, threads);

    // Neither is ever joined: they end with the process.
    threads
        .start("tw-click", tw::Threads::Schedule::normal,
               [&] { tw::click::clickLoop(metronome, click->player()); })
        .detach();
    threads
        .start("tw-relay", tw::Threads::Schedule::normal,
               [&] { tw::link::relayConsole(STDIN_FILENO, *conn); })
        .detach();

    const auto end = tw::link::runInstructionLoop(
        *conn, lines,
        [&](const tw::protocol::Instruction& instruction, std::optional<tw::TimePoint> arrived) {
            carryOut(instruction, arrived, metronome);
        });
    writeOut(loopEndMessage(end));

    if (auto closed = click->close(); !closed) {
        fatal("player.Close failed: " + closed.error().text);
    }
    conn->close();
    endProcess(0);
}

}  // namespace

int main() {
    // Nothing catches what is thrown: the runtime then calls the handler where the exception was
    // thrown, without unwinding the driver's frame, which the never-joined threads still use.
    std::set_terminate(&endOnUncaught);
    run();
}
