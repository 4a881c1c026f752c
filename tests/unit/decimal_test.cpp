/*
 * Checks parseDecimal with two tables: texts that must become a 64-bit value, and texts that must
 * be refused with an exact reason. ASSERT comes before each use of the result, so a wrong outcome
 * ends the test instead of reading a value or error that is not there.
 */
#include "protocol/Decimal.h"

#include <gtest/gtest.h>

namespace tw::protocol {
namespace {

TEST(ParseDecimal, AcceptsSignedAsciiDigitsThatFit64Bits) {
    // The limit is on the value, not on the length: a long run of leading zeros before 42 still
    // parses. INT64_MIN has a magnitude one above INT64_MAX, so the sign has to count before the
    // range is judged.
    const std::pair<const char*, std::int64_t> table[] = {
        {"5", 5},
        {"05", 5},
        {"+120", 120},
        {"-7", -7},
        {"0", 0},
        {"-0", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"000000000000000000000000000042", 42},
    };
    for (const auto& [text, value] : table) {
        auto parsed = parseDecimal(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(*parsed, value) << text;
    }
}

TEST(ParseDecimal, RejectsEverythingElseWithAPlainReason) {
    // The two reasons keep malformed text apart from well-formed numbers that do not fit, such as
    // 9223372036854775808, which is INT64_MAX plus one.
    const std::pair<const char*, const char*> table[] = {
        {"", "invalid syntax"},
        {"+", "invalid syntax"},
        {"-", "invalid syntax"},
        {"abc", "invalid syntax"},
        {" 120", "invalid syntax"},
        {"120 ", "invalid syntax"},
        {"12a", "invalid syntax"},
        {"+-1", "invalid syntax"},
        {"--1", "invalid syntax"},
        {"0x10", "invalid syntax"},
        {"1e3", "invalid syntax"},
        {"\xd9\xa1", "invalid syntax"},
        {"9223372036854775808", "value out of range"},
        {"-9223372036854775809", "value out of range"},
        {"+99999999999999999999999", "value out of range"},
    };
    for (const auto& [text, reason] : table) {
        auto parsed = parseDecimal(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().text, reason) << text;
    }
}

}  // namespace
}  // namespace tw::protocol
