#include "link/ServerSession.h"

#include <utility>

#include "link/Console.h"
#include "protocol/Wire.h"

namespace tw::link {

Result<Connection> connectToServer(const std::string& host) {
    auto conn = Connection::open(host, protocol::serverPort);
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
    if (*welcome != protocol::welcomeLine) {
        return fail("Handshake failed! Message: " + *welcome);
    }
    // A hello lost to a broken link shows soon enough on the reading side.
    (void)conn.writeAll(protocol::helloLine);
    writeOut("Connected to server!\n\n");
    return {};
}

void runInstructionLoop(ByteReader& conn, LineBuffer& lines, const InstructionHandler& handle) {
    for (;;) {
        auto data = lines.readLine(conn);
        if (!data) {
            writeOut("Stream interrupted, couldn't receive instruction! Error: " +
                     data.error().text);
            return;
        }
        auto messageType = protocol::parseCode(*data);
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
        // The frame was read whole first, so one of a code this client does not know is skipped
        // whole.
        handle(protocol::interpret(*messageType, std::move(*payload)));
    }
}

}  // namespace tw::link
