#include "link/TerminalText.h"

namespace tw::link {
namespace {

constexpr char escape = '\x1b';
constexpr char del = '\x7f';

// The length of the SGR sequence that starts at `text`, or 0 when none does.
std::size_t sgrLength(std::string_view text) {
    if (text.size() < 3 || text[0] != escape || text[1] != '[') {
        return 0;
    }
    for (std::size_t i = 2; i < text.size(); ++i) {
        const char c = text[i];
        if (c == 'm') {
            return i + 1;
        }
        if (c != ';' && (c < '0' || c > '9')) {
            return 0;
        }
    }
    return 0;
}

}  // namespace

std::string escapeForTerminal(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (const std::size_t sgr = sgrLength(text.substr(i)); sgr > 0) {
            shown.append(text.substr(i, sgr));
            i += sgr;
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t' && c != '\n') || c == del) {
            shown.push_back('^');
            shown.push_back(c == del ? '?' : static_cast<char>(byte + 0x40));
        } else {
            shown.push_back(c);
        }
        ++i;
    }
    return shown;
}

}  // namespace tw::link
