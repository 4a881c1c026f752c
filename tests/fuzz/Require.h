// require: stops a fuzz run at a broken invariant so that libFuzzer keeps the input; any thread.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace tw::fuzz {

// A failed check aborts: libFuzzer treats it as a crash and writes the input out as crash-*.
inline void require(bool holds, std::string_view what) {
    if (holds) {
        return;
    }
    const std::string message = "broken invariant: " + std::string(what) + "\n";
    (void)::write(STDERR_FILENO, message.data(), message.size());
    std::abort();
}

}  // namespace tw::fuzz
