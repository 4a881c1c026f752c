#include "Command.h"

#include <string>
#include <utility>

#include "protocol/Frame.h"
#include "protocol/Wire.h"

namespace tw::demo {
namespace {

using protocol::encodeFrame;

const std::string tempoCode = std::to_string(protocol::tempoCode);
const std::string printCode = std::to_string(protocol::printCode);

// Splits "word rest" at the first space; the rest is kept verbatim (spaces and all), so that a
// payload such as " 120" can be sent on purpose to see how the client takes it.
std::pair<std::string_view, std::string_view> splitWord(std::string_view line) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) {
        return {line, {}};
    }
    return {line.substr(0, space), line.substr(space + 1)};
}

Command sending(std::string_view line, std::string frame) {
    return Command{Command::Kind::send, std::move(frame), std::string(line)};
}

}  // namespace

std::string_view commandSummary() {
    return "commands: tempo N | off | say TEXT | raw CODE PAYLOAD | help | quit";
}

Result<Command> parseCommand(std::string_view line) {
    // A console on another system, or a script written there, may end its lines with CR LF.
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    const auto [word, rest] = splitWord(line);
    if (word.empty() && rest.empty()) {
        return Command{};
    }
    if (word == "tempo") {
        if (rest.empty()) {
            return fail("usage: tempo N (beats per minute)");
        }
        return sending(line, encodeFrame(tempoCode, rest));
    }
    if (word == "off" && rest.empty()) {
        return sending(line, encodeFrame(tempoCode, protocol::stopPayload));
    }
    if (word == "say") {
        return sending(line, encodeFrame(printCode, rest));
    }
    if (word == "raw") {
        const auto [code, payload] = splitWord(rest);
        if (code.empty()) {
            return fail("usage: raw CODE PAYLOAD");
        }
        return sending(line, encodeFrame(code, payload));
    }
    if (word == "help" && rest.empty()) {
        return Command{Command::Kind::help, {}, {}};
    }
    if (word == "quit" && rest.empty()) {
        return Command{Command::Kind::quit, {}, {}};
    }
    return fail("unknown command '" + std::string(line) + "'; " + std::string(commandSummary()));
}

}  // namespace tw::demo
