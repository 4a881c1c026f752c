// tickwhistle-demo-server: try the client on one machine without a real metronome server.
#include <arpa/inet.h>

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "DemoServer.h"
#include "Print.h"
#include "core/Result.h"
#include "protocol/Decimal.h"

namespace {

using tw::Result;
using tw::demo::DemoServer;

constexpr std::string_view kUsage =
    "usage: tickwhistle-demo-server [--broadcast ADDR] [--interval-ms N] [--tempo N]\n"
    "  --broadcast ADDR  announce to ADDR (e.g. 255.255.255.255) instead of 127.0.0.1\n"
    "  --interval-ms N   time between announcements, 1..3600000 ms (default 1000)\n"
    "  --tempo N         start every client's beat at N beats per minute as it connects";

// Does nothing: being there is what makes a signal end the wait it falls into.
void endWait(int /*signal*/) {}

Result<long> parseInterval(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 7) {
        return tw::fail("--interval-ms wants a whole number of milliseconds, not '" + text + "'");
    }
    long value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value < 1 || value > 3'600'000) {
        return tw::fail("--interval-ms must be between 1 and 3600000");
    }
    return value;
}

struct Invocation {
    DemoServer::Options options;
    bool helpAsked = false;
};

Result<Invocation> parseArguments(const std::vector<std::string>& arguments) {
    Invocation invocation;
    DemoServer::Options& options = invocation.options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            invocation.helpAsked = true;
            return invocation;
        }
        if (argument != "--broadcast" && argument != "--interval-ms" && argument != "--tempo") {
            return tw::fail("unknown argument '" + argument + "'");
        }
        if (i + 1 == arguments.size()) {
            return tw::fail(argument + " needs a value");
        }
        const std::string& value = arguments[++i];
        if (argument == "--broadcast") {
            if (::inet_pton(AF_INET, value.c_str(), &options.announceTo) != 1) {
                return tw::fail("--broadcast wants a dotted IPv4 address, not '" + value + "'");
            }
            options.broadcast = true;
        } else if (argument == "--tempo") {
            // A number, so that a typing slip does not silently leave every client without a beat;
            // which numbers make a beat is the client's to say.
            auto command = tw::demo::parseCommand("tempo " + value);
            if (!tw::protocol::parseDecimal(value) || !command ||
                command->kind != tw::demo::Command::Kind::send) {
                return tw::fail("--tempo wants beats per minute, not '" + value + "'");
            }
            options.onConnect = std::move(*command);
        } else {
            auto interval = parseInterval(value);
            if (!interval) {
                return tw::fail(interval.error().text);
            }
            options.interval = std::chrono::milliseconds(*interval);
        }
    }
    return invocation;
}

int serve(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    auto invocation = parseArguments(arguments);
    if (!invocation) {
        tw::demo::printError(invocation.error().text + "\n" + std::string(kUsage));
        return 2;
    }
    if (invocation->helpAsked) {
        tw::demo::printLine(kUsage);
        return EXIT_SUCCESS;
    }
    // Sockets are written with MSG_NOSIGNAL; this covers standard output piped into a reader
    // that has gone, which must not end the server while a client is connected.
    std::signal(SIGPIPE, SIG_IGN);
    // Brought to the foreground (fg), the server is continued: a handler, even one that does
    // nothing, makes that end its wait, so that it takes its console again at once.
    struct sigaction continued {};
    continued.sa_handler = &endWait;
    sigemptyset(&continued.sa_mask);
    ::sigaction(SIGCONT, &continued, nullptr);

    auto server = DemoServer::open(invocation->options);
    if (!server) {
        tw::demo::printError("tickwhistle-demo-server: " + server.error().text);
        return EXIT_FAILURE;
    }
    auto served = server->run();
    if (!served) {
        tw::demo::printError("tickwhistle-demo-server: " + served.error().text);
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
    // Only running out of memory can throw here; it ends the server with a word, not an abort.
    try {
        return serve(argc, argv);
    } catch (const std::exception& error) {
        tw::demo::printError(std::string("tickwhistle-demo-server: ") + error.what());
        return EXIT_FAILURE;
    }
}
