#include "link/ServerSession.h"

#include <utility>

#include "protocol/Wire.h"

namespace tw::link {

Result<Connection> connectToServer(const std::string& host) {
    return Connection::open(host, protocol::serverPort);
}

Result<void, GreetingFailure> greetServer(Connection& conn, LineBuffer& lines) {
    auto welcome = lines.readLine(conn);
    if (!welcome) {
        return Unexpected(
            GreetingFailure{GreetingFailure::Kind::welcomeLost, welcome.error().text});
    }
    if (*welcome != protocol::welcomeLine) {
        return Unexpected(
            GreetingFailure{GreetingFailure::Kind::wrongWelcome, std::move(*welcome)});
    }
    // A hello lost to a broken link shows soon enough on the reading side.
    (void)conn.writeAll(protocol::helloLine);
    return {};
}

LoopEnd runInstructionLoop(ByteReader& conn, LineBuffer& lines, const InstructionHandler& handle) {
    // Frames that came with the welcome waited for the click's set-up, not for a busy machine:
    // their beat starts when they are carried out.
    const auto setUpArrival = lines.arrivalOfLastLine();
    for (;;) {
        auto data = lines.readLine(conn);
        if (!data) {
            return {LoopEnd::Kind::instructionLost, data.error().text};
        }
        auto messageType = protocol::parseCode(*data);
        if (!messageType) {
            return {LoopEnd::Kind::illegalInstruction, messageType.error().text};
        }
        auto payload = lines.readLine(conn);
        if (!payload) {
            return {LoopEnd::Kind::payloadLost, payload.error().text};
        }
        // The frame was read whole first, so one of a code this client does not know is skipped
        // whole.
        auto arrived = lines.arrivalOfLastLine();
        if (arrived && setUpArrival && *arrived <= *setUpArrival) {
            arrived.reset();
        }
        handle(protocol::interpret(*messageType, std::move(*payload)), arrived);
    }
}

}  // namespace tw::link
