// parseDecimal: reads the protocol's decimal integers; a pure function, any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/Result.h"

namespace tw::protocol {

// An optional '+' or '-', then one or more ASCII digits and nothing else, fitting 64 bits.
// Fails with "invalid syntax" or "value out of range".
Result<std::int64_t> parseDecimal(std::string_view text);

}  // namespace tw::protocol
