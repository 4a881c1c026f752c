// The protocol's decimal parser against the rule worked out digit by digit, on any bytes.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "Require.h"
#include "core/Result.h"
#include "protocol/Decimal.h"

namespace tw::fuzz {
namespace {

// An optional '+' or '-', then one or more ASCII digits and nothing else; a shape that is wrong
// anywhere is a syntax error even when the digits before it are already too many.
Result<std::int64_t> referenceParse(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return fail("invalid syntax");
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return fail("invalid syntax");
        }
    }
    // The magnitude is gathered unsigned, so that the most negative value fits too.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t magnitude = 0;
    for (const char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (limit - digit) / 10) {
            return fail("value out of range");
        }
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) {
        return static_cast<std::int64_t>(magnitude);
    }
    if (magnitude == limit) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return -static_cast<std::int64_t>(magnitude);
}

}  // namespace
}  // namespace tw::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tw;
    // libFuzzer's copy of the input is exactly `size` long: a read past it is a finding.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto expected = fuzz::referenceParse(text);
    const auto got = protocol::parseDecimal(text);
    fuzz::require(got.has_value() == expected.has_value(), "accepted exactly when the rule does");
    if (expected) {
        fuzz::require(*got == *expected, "the value the digits say");
    } else {
        fuzz::require(got.error().text == expected.error().text, "the error the rule names");
    }
    return 0;
}
