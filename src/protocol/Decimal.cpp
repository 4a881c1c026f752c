#include "protocol/Decimal.h"

#include <algorithm>
#include <charconv>

namespace tw::protocol {

Result<std::int64_t> parseDecimal(std::string_view text) {
    // from_chars takes a '-' but not a '+', and would stop quietly at the first non-digit, so
    // the shape is checked here first.
    const bool negative = !text.empty() && text.front() == '-';
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        digits.remove_prefix(1);
    }
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit)) {
        return fail("invalid syntax");
    }
    const std::string_view number = negative ? text : digits;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec == std::errc::result_out_of_range) {
        return fail("value out of range");
    }
    if (ec != std::errc() || end != number.data() + number.size()) {
        return fail("invalid syntax");
    }
    return value;
}

}  // namespace tw::protocol
