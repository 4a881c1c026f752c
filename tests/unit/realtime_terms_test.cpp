/*
 * Runs two pure functions over tables of cases: one caps a wanted priority at what a broker
 * grants, never below zero; the other lowers each half of a time limit to the broker's most, or
 * gives nothing when that is zero.
 */
#include "realtime/RealTimeTerms.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <optional>

namespace {

using tw::realtime::priorityToAsk;
using tw::realtime::rtTimeLimitWithin;

struct PriorityCase {
    const char* what;
    int wanted;
    // Wider than the priorities, so that a row can hold 2^40, which a 32-bit int cannot; narrowed
    // before the comparison it would become 0, not leave the wanted 10.
    std::int64_t mostGranted;
    int asked;
};

TEST(RealTimeTermsTest, AsksForNoMoreThanTheBrokerHandsOut) {
    const PriorityCase cases[] = {
        {"within the broker's most", 10, 20, 10},
        {"at the broker's most", 10, 10, 10},
        {"above it: capped, since the broker refuses more", 10, 5, 5},
        {"the broker hands out none", 10, 0, 0},
        {"a broker stating nonsense", 10, -3, 0},
        {"nothing wanted", 0, 20, 0},
        {"a most beyond any priority", 10, std::int64_t{1} << 40, 10},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(priorityToAsk(c.wanted, c.mostGranted), c.asked) << c.what;
    }
}

struct LimitCase {
    const char* what;
    rlimit current;
    std::int64_t mostAllowedUs;
    // Empty where no limit can be set, which differs from a limit of zero.
    std::optional<rlimit> set;
};

TEST(RealTimeTermsTest, BringsTheRealTimeLimitWithinTheBrokersBeforeAsking) {
    const LimitCase cases[] = {
        {"unlimited, as a process starts",
         {RLIM_INFINITY, RLIM_INFINITY},
         200000,
         rlimit{200000, 200000}},
        {"within it already: left as it is", {50000, 100000}, 200000, rlimit{50000, 100000}},
        {"a soft value within, a hard one above",
         {50000, RLIM_INFINITY},
         200000,
         rlimit{50000, 200000}},
        {"both above", {300000, 400000}, 200000, rlimit{200000, 200000}},
        {"the broker allows no time", {RLIM_INFINITY, RLIM_INFINITY}, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto set = rtTimeLimitWithin(c.current, c.mostAllowedUs);
        // Ends the test on a mismatch, since the lines below would otherwise dereference an empty
        // expectation.
        ASSERT_EQ(set.has_value(), c.set.has_value()) << c.what;
        if (set) {
            // Compared member by member, as rlimit is a C struct without operator==.
            EXPECT_EQ(set->rlim_cur, c.set->rlim_cur) << c.what;
            EXPECT_EQ(set->rlim_max, c.set->rlim_max) << c.what;
        }
    }
}

}  // namespace
