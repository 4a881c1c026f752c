#include "link/Console.h"

#include <unistd.h>

#include <cerrno>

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

}  // namespace

void writeOut(std::string_view text) {
    writeWhole(STDOUT_FILENO, text);
}
void writeErr(std::string_view text) {
    writeWhole(STDERR_FILENO, text);
}

}  // namespace tw::link
