#include "link/TerminalText.h"

#include <gtest/gtest.h>

namespace tw::link {
namespace {

TEST(EscapeForTerminal, ShowsControlBytesInCaretNotationButKeepsColour) {
    const std::pair<std::string, std::string> table[] = {
        {"plain text, tab\tand line\n", "plain text, tab\tand line\n"},
        {"\x1b]0;owned\x07", "^[]0;owned^G"},
        {"line\rover", "line^Mover"},
        {"\x1b[2J\x1b[H", "^[[2J^[[H"},
        {"\x1b[1;31mred\x1b[0m \x1b[m", "\x1b[1;31mred\x1b[0m \x1b[m"},
        {"\x1b[31", "^[[31"},
        {"\x1b[", "^[["},
        {"\x1b", "^["},
        {std::string("nul\0end", 7), "nul^@end"},
        {"\x1f\x7f", "^_^?"},
        {"caf\xc3\xa9 \x80\xff", "caf\xc3\xa9 \x80\xff"},
    };
    for (const auto& [raw, shown] : table) {
        EXPECT_EQ(escapeForTerminal(raw), shown) << raw;
    }
}

}  // namespace
}  // namespace tw::link
