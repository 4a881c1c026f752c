// escapeForTerminal: makes bytes from the network safe to show on a terminal; pure, any thread.
#pragma once

#include <string>
#include <string_view>

namespace tw::link {

// Shows every C0 control byte but TAB and LF, and DEL, in caret notation (ESC as ^[, CR as ^M,
// DEL as ^?), so that a server cannot move the cursor, retitle the window or answer for the
// user. Whole SGR colour sequences (ESC [ digits and semicolons m) pass as they are.
std::string escapeForTerminal(std::string_view text);

}  // namespace tw::link
