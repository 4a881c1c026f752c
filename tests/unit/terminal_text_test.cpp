/*
 * Feeds raw strings to escapeForTerminal and compares each result with the expected text. Tab,
 * line feed and complete colour sequences pass unchanged, while other controls and a cut sequence
 * such as ESC [31 turn into visible characters.
 */
#include "link/TerminalText.h"

#include <gtest/gtest.h>

namespace tw::link {
namespace {

TEST(EscapeForTerminal, ShowsControlBytesInCaretNotationButKeepsColour) {
    // The NUL case gives its length, 7, because a string built from the bare literal would end at
    // the NUL.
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
        {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
    };
    for (const auto& [raw, shown] : table) {
        EXPECT_EQ(escapeForTerminal(raw), shown) << raw;
    }
}

TEST(EscapeForTerminal, ShowsC1ControlsRawOrInUtf8LikeCatVButKeepsEveryCharacter) {
    // 0x9b is 0x80 above ESC (0x1b), so it shows as M- before ^[; its UTF-8 form, 0xc2 0x9b, shows
    // alike.
    const std::pair<std::string, std::string> table[] = {
        {"\x9b"
         "2J\x80\x9f",
         "M-^[2JM-^@M-^_"},
        {"\xc2\x9b"
         "2J \xc2\x9d"
         "0;owned\xc2\x9c",
         "M-^[2J M-^]0;ownedM-^\\"},
        // The second byte of these is in 0x80 to 0x9F, as part of a printable character.
        {"\xc4\x80 \xe2\x82\xac \xf0\x9f\x8e\xb5 \xc2\xa0",
         "\xc4\x80 \xe2\x82\xac \xf0\x9f\x8e\xb5 \xc2\xa0"},
        // Cut or ill-formed sequences are bytes of their own again.
        {"\xe2\x82", "\xe2M-^B"},
        {"\xed\xa0\x80", "\xed\xa0M-^@"},
        {"\xc0\x9b", "\xc0M-^["},
        {"\xc2", "\xc2"},
    };
    for (const auto& [raw, shown] : table) {
        EXPECT_EQ(escapeForTerminal(raw), shown) << raw;
    }
}

}  // namespace
}  // namespace tw::link
