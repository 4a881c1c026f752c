#include "Command.h"

#include <utility>

namespace tw::demo {
namespace {

std::string frameOf(std::string_view code, std::string_view payload) {
    std::string frame;
    frame.reserve(code.size() + payload.size() + 4);
    frame.append(code).append("\r\n").append(payload).append("\r\n");
    return frame;
}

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
        return sending(line, frameOf("5", rest));
    }
    if (word == "off" && rest.empty()) {
        return sending(line, frameOf("5", "off"));
    }
    if (word == "say") {
        return sending(line, frameOf("6", rest));
    }
    if (word == "raw") {
        const auto [code, payload] = splitWord(rest);
        if (code.empty()) {
            return fail("usage: raw CODE PAYLOAD");
        }
        return sending(line, frameOf(code, payload));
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
