// When the next period will be heard: counted frames, corrected only slowly by the device's report.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <ostream>
#include <vector>

#include "output/PlayoutClock.h"

namespace tw::output {
namespace {

using namespace std::chrono_literals;
using TimePoint = PlayoutClock::TimePoint;

constexpr unsigned rate = 44100;
constexpr long queued = 2205;  // 50 ms
const TimePoint start = TimePoint{} + 1h;

struct Report {
    const char* name;
    // Reports 50 ms apart after the first: how far each lies from what the frames written
    // predict, or nothing when the device could not tell.
    std::vector<std::optional<std::chrono::microseconds>> offs;
    // Where the last estimate lies from that prediction: on a jump that was followed, or on
    // the frames counted when none was.
    std::chrono::nanoseconds moved;
};

void PrintTo(const Report& report, std::ostream* out) {
    *out << report.name;
}

std::chrono::nanoseconds movedBy(
    const std::vector<std::optional<std::chrono::microseconds>>& offs) {
    PlayoutClock clock(rate, 0);
    EXPECT_EQ(clock.nextFrameHeard(start, queued), start + 50ms);
    auto now = start;
    auto estimate = start + 50ms;
    // A stream's first second teaches the clock how far its reports stray; the offs come after.
    std::vector<std::optional<std::chrono::microseconds>> reports(20, 0us);
    reports.insert(reports.end(), offs.begin(), offs.end());
    for (const auto& off : reports) {
        clock.advance(2205);
        now += 50ms;
        const auto delay = off ? std::optional<long>(queued) : std::nullopt;
        estimate = clock.nextFrameHeard(now + off.value_or(0us), delay);
    }
    return estimate - (now + 50ms);
}

std::chrono::nanoseconds movedBy(std::chrono::microseconds off, bool reported) {
    return movedBy({reported ? std::optional(off) : std::nullopt});
}

class PlayoutClockTest : public ::testing::TestWithParam<Report> {};

TEST_P(PlayoutClockTest, CountsFramesOrFollowsLostOnesOnceTheReportsAgree) {
    // A millisecond either way tells a jump followed (tens of milliseconds) from one ignored.
    EXPECT_LT(std::chrono::abs(movedBy(GetParam().offs) - GetParam().moved), 1ms);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, PlayoutClockTest,
    ::testing::Values(Report{"OnTime", {0us}, 0ns},
                      Report{"NoReportKeepsCounting", {std::nullopt}, 0ns},
                      Report{"OneJumpAloneIsNotFollowedYet", {30000us}, 0ns},
                      Report{"JumpLateFollowsOnceItLasts", {30000us, 30000us}, 30ms},
                      Report{"JumpEarlyFollowsOnceItLasts", {-25000us, -25500us}, -25500us},
                      Report{"SwingThatGoesBackIsNotFollowed", {25000us, 0us, 0us}, 0ns},
                      Report{"SwingBackAndForthIsNotFollowed", {25000us, -25000us, 25000us}, 0ns}),
    [](const auto& report) { return std::string(report.param.name); });

TEST(PlayoutClockJitterTest, MovesOnlyALittleTowardAWanderingReport) {
    for (const auto off : {640us, -640us}) {
        const auto moved = movedBy(off, true);
        EXPECT_EQ(moved > 0ns, off > 0us);
        EXPECT_LT(std::chrono::abs(moved), std::chrono::abs(off) / 20);
    }
}

TEST(PlayoutClockJitterTest, NeverStepsForAReportCreepingAwayAndBack) {
    // How the sound server reports a fresh stream: a sudden 8 ms, then back at 4 ms a second,
    // while every frame is heard on time.
    std::vector<std::optional<std::chrono::microseconds>> offs;
    for (int k = 0; k <= 40; ++k) {
        offs.emplace_back(std::chrono::microseconds(std::max(0, 8000 - 200 * k)));
    }
    PlayoutClock clock(rate, 0);
    auto now = start;
    clock.nextFrameHeard(now, queued);
    // The first report of the running stream, which the clock is anchored on.
    clock.advance(2205);
    now += 50ms;
    auto last = clock.nextFrameHeard(now, queued);
    for (const auto& off : offs) {
        clock.advance(2205);
        now += 50ms;
        const auto estimate = clock.nextFrameHeard(now + *off, queued);
        // Next to 50 ms of frames, the estimate moves by far less than the report's 8 ms.
        EXPECT_LT(std::chrono::abs(estimate - last - 50ms), 200us);
        last = estimate;
    }
    EXPECT_LT(std::chrono::abs(last - (now + 50ms)), 1ms);
}

TEST(PlayoutClockPrimingTest, AnchorsOnTheFirstReportOnceTheDeviceRuns) {
    // Until its buffer of 2048 frames is full the device reports only what it was given, 8 ms
    // short of when the frames will be heard; from the first report after that, the truth.
    constexpr std::size_t period = 682;
    constexpr std::size_t buffer = 2048;
    constexpr auto serverDelay = 8ms;
    PlayoutClock clock(rate, buffer);
    std::size_t written = 0;
    for (int k = 0; k < 10; ++k) {
        const auto now = start + std::chrono::nanoseconds(
                                     std::llround(static_cast<double>(written) * 1e9 / rate));
        const bool running = written > buffer;
        // What waits in the device: all it was given, then a buffer less the period taken.
        const auto waiting = static_cast<long>(running ? buffer - period : written);
        const auto heard =
            now +
            std::chrono::nanoseconds(std::llround(static_cast<double>(waiting) * 1e9 / rate)) +
            (running ? serverDelay : 0ms);
        // The device's report, as the sound server gives it.
        const auto estimate =
            clock.nextFrameHeard(now, waiting + (running ? std::lround(0.008 * rate) : 0));
        if (running) {
            EXPECT_LT(std::chrono::abs(estimate - heard), 50us) << "report " << k;
        }
        clock.advance(period);
        written += period;
    }
}

TEST(PlayoutClockGraphServerTest, HoldsTheBeatWhileTheReportRampsAndSnapsBack) {
    // A graph-based sound server seen through the pulse plugin: every frame is heard a steady
    // 61 ms after it is written, while the report ramps away from that by 40 ms a second and
    // snaps back. Reports come every period of 682 frames, for a minute.
    constexpr long period = 682;
    constexpr double truth = 61e6;
    PlayoutClock clock(rate, 0);
    std::vector<std::pair<double, double>> errors;  // (seconds, estimate - truth in ns)
    const int periods = 60 * static_cast<int>(rate / period);
    for (int k = 0; k <= periods; ++k) {
        const double seconds = static_cast<double>(k * period) / rate;
        const auto now = start + std::chrono::nanoseconds(std::llround(seconds * 1e9));
        // Ramps of 1.2 s from -20 to +30 ms: their mean, where the first report lies, is 5 ms
        // late.
        const double ramp = std::fmod(seconds + 0.6, 1.2) / 1.2 * 50e6 - 20e6;
        const auto estimate = clock.nextFrameHeard(now, std::lround((truth + ramp) * rate / 1e9));
        clock.advance(period);
        // The second report, the first after the device took frames, anchors the estimate.
        if (k > 0) {
            errors.emplace_back(seconds, static_cast<double>((estimate - now).count()) - truth);
        }
    }
    // Two beats at 120 bpm apart, the estimate moves by far less than the report's swings.
    std::size_t earlier = 0;
    for (std::size_t k = 0; k < errors.size(); ++k) {
        while (errors[k].first - errors[earlier].first > 0.5) {
            ++earlier;
        }
        ASSERT_LT(std::abs(errors[k].second - errors[earlier].second), 150e3)
            << "ns moved in half a second, " << errors[k].first << " s in";
    }
    EXPECT_LT(std::abs(errors.back().second - 5e6), 1e6) << "ns from the reports' mean at the end";
}

TEST(PlayoutClockDriftTest, LearnsADeviceClockRunningFastWithoutLag) {
    // The device takes 100 ppm more frames a second than nominal; its report wanders by
    // +-150 us from period to period.
    constexpr std::size_t period = 682;
    const double nanosPerFrame = 1e9 / rate / (1.0 + 100e-6);
    PlayoutClock clock(rate, 0);
    double error = 0.0;
    double errorHalfASecondAgo = 0.0;
    const int periods = 120 * static_cast<int>(rate / period);
    for (int k = 0; k <= periods; ++k) {
        const double written = static_cast<double>(k) * static_cast<double>(period);
        const auto now = start + std::chrono::nanoseconds(std::llround(written * nanosPerFrame));
        const auto heard = now + std::chrono::nanoseconds(std::llround(queued * 1e9 / rate));
        const auto wander = k % 2 == 0 ? 150us : -150us;
        const auto estimate = clock.nextFrameHeard(now + wander, queued);
        clock.advance(period);
        error = static_cast<double>((estimate - heard).count());
        if (k == periods - 32) {
            errorHalfASecondAgo = error;
        }
    }
    EXPECT_LT(std::abs(error), 20e3) << "ns behind the device";
    EXPECT_LT(std::abs(error - errorHalfASecondAgo), 5e3) << "ns moved between two beats";
}

}  // namespace
}  // namespace tw::output
