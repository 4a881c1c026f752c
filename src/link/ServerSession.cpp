#include "link/ServerSession.h"

#include "link/Console.h"
#include "link/Decimal.h"

namespace tw::link {
namespace {

constexpr std::string_view welcomeLine = "Welcome to Marrowfent!";
constexpr std::string_view helloLine = "Tickwhistle\r\n";

enum : std::int64_t { tempoInstruction = 5, printInstruction = 6 };

void applyTempo(const std::string& payload, click::TempoControl& beat) {
    if (payload == "off") {
        beat.stop();
        return;
    }
    // Anything else that is not a number leaves the beat as it is, without a word.
    if (auto tempo = parseDecimal(payload)) {
        beat.setTempo(*tempo);
    }
}

}  // namespace

Result<Connection> connectToServer(const std::string& host) {
    auto conn = Connection::open(host, serverPort);
    if (!conn) {
        writeOut("Couldn't connect to server! Error: " + conn.error().text + "\n");
    }
    return conn;
}

Result<void> greetServer(Connection& conn, LineBuffer& lines) {
    auto welcome = lines.readLine(conn);
    if (!welcome) {
        return Unexpected(welcome.error());
    }
    if (*welcome != welcomeLine) {
        return fail("Handshake failed! Message: " + *welcome);
    }
    // A hello lost to a broken link shows soon enough on the reading side.
    (void)conn.writeAll(helloLine);
    writeOut("Connected to server!\n\n");
    return {};
}

void runInstructionLoop(ByteReader& conn, LineBuffer& lines, click::TempoControl& beat) {
    for (;;) {
        auto data = lines.readLine(conn);
        if (!data) {
            writeOut("Stream interrupted, couldn't receive instruction! Error: " +
                     data.error().text);
            return;
        }
        auto messageType = parseDecimal(*data);
        if (!messageType) {
            writeOut("Illegal instruction! Error: " + messageType.error().text + "\n");
            return;
        }
        auto payload = lines.readLine(conn);
        if (!payload) {
            writeOut("Stream interrupted, couldn't receive payload! Error: " +
                     payload.error().text + "\n");
            return;
        }
        switch (*messageType) {
            case tempoInstruction:
                applyTempo(*payload, beat);
                break;
            case printInstruction:
                writeOut(*payload + "\n");
                break;
            default:
                // Codes this client does not know are consumed whole and skipped.
                break;
        }
    }
}

}  // namespace tw::link
