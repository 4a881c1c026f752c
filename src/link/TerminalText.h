// escapeForTerminal: makes bytes from the network safe to show on a terminal; pure, any thread.
#pragma once

#include <string>
#include <string_view>

namespace tw::link {

// Shows every C0 control byte but TAB and LF, and DEL, in caret notation (ESC as ^[, CR as ^M,
// DEL as ^?), and every C1 control, raw (0x80 to 0x9F outside a UTF-8 character) or as UTF-8
// (U+0080 to U+009F), as cat -v shows the raw byte (CSI, 0x9B, as M-^[), so that a server cannot
// move the cursor, retitle the window or answer for the user. Whole SGR colour sequences
// (ESC [ digits and semicolons m) and every other UTF-8 character pass as they are.
std::string escapeForTerminal(std::string_view text);

}  // namespace tw::link
