#include "Print.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tw::demo {
namespace {

// Writes until all is out: a pipe may take a long line in parts. Failures are dropped, as a
// reader that went away must not stop the server from serving its client.
void writeWhole(int fd, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

void printLine(std::string_view text) {
    writeWhole(STDOUT_FILENO, text);
}

void printError(std::string_view text) {
    writeWhole(STDERR_FILENO, text);
}

std::string errnoText(int error) {
    return std::system_category().message(error);
}

}  // namespace tw::demo
