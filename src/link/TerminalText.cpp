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

// The length of the well-formed UTF-8 sequence of two bytes or more that starts `text`, or 0
// when none does.
std::size_t utf8Length(std::string_view text) {
    const auto at = [text](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned lead = at(0);
    std::size_t length = 0;
    // The range of the second byte, narrower for some leads: overlong forms and surrogates are
    // not characters.
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : low;
        high = lead == 0xED ? 0x9F : high;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : low;
        high = lead == 0xF4 ? 0x8F : high;
    } else {
        return 0;
    }
    if (text.size() < length || at(1) < low || at(1) > high) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        if (at(k) < 0x80 || at(k) > 0xBF) {
            return 0;
        }
    }
    return length;
}

constexpr unsigned char c1First = 0x80;
constexpr unsigned char c1Last = 0x9F;

// A C1 control shows as its C0 counterpart's caret form after "M-", as cat -v shows it.
void appendC1(std::string& shown, unsigned char code) {
    shown.append("M-^");
    shown.push_back(static_cast<char>(code - c1First + 0x40));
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
        if (byte >= c1First) {
            // U+0080 to U+009F are C1 controls whether they come raw or as UTF-8 (C2 80 to
            // C2 9F); inside any other character those byte values are only part of it.
            const std::size_t length = utf8Length(text.substr(i));
            const auto second = static_cast<unsigned char>(length == 2 ? text[i + 1] : 0);
            if (byte == 0xC2 && second >= c1First && second <= c1Last) {
                appendC1(shown, second);
            } else if (length > 0) {
                shown.append(text.substr(i, length));
            } else if (byte <= c1Last) {
                appendC1(shown, byte);
            } else {
                shown.push_back(c);
            }
            i += length > 0 ? length : 1;
            continue;
        }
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
