#include "link/Console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "link/TerminalText.h"

namespace tw::link {
namespace {

void writeWhole(int fd, std::string_view text) {
    // A single write(2) carries the whole text unless the kernel cuts it short (a full pipe,
    // a signal); finishing the rest keeps the text whole.
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Server bytes reach the console in messages and in fatal texts; on a terminal they are shown
// harmless, while a pipe or a file gets them exactly as received. Our own texts hold no control
// bytes but LF, so they read the same either way.
void writeShown(int fd, bool toTerminal, std::string_view text) {
    if (toTerminal) {
        writeWhole(fd, escapeForTerminal(text));
    } else {
        writeWhole(fd, text);
    }
}

}  // namespace

void writeOut(std::string_view text) {
    static const bool toTerminal = ::isatty(STDOUT_FILENO) == 1;
    writeShown(STDOUT_FILENO, toTerminal, text);
}

namespace {

int errorDescriptor() {
    // Without a descriptor to spare, standard error itself: its texts may then be lost while a
    // device is probed, never misdirected.
    static const int descriptor = [] {
        const int copy = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        return copy >= 0 ? copy : STDERR_FILENO;
    }();
    return descriptor;
}

}  // namespace

void writeErr(std::string_view text) {
    static const bool toTerminal = ::isatty(errorDescriptor()) == 1;
    writeShown(errorDescriptor(), toTerminal, text);
}

void setUpConsole() {
    writeErr("");
    writeOut("");
    if (errorDescriptor() == STDERR_FILENO) {
        return;
    }
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
}

}  // namespace tw::link
