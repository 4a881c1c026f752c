// When the next period will be heard: counted frames, corrected only slowly by the device's report.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <ostream>
#include <vector>

#include "playout/PlayoutClock.h"

namespace tw::playout {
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
    EXPECT_EQ(clock.nextFrameHeard(start, queued, true), start + 50ms);
    auto now = start;
    auto estimate = start + 50ms;
    // A stream's first second teaches the clock how far its reports stray; the offs come after.
    std::vector<std::optional<std::chrono::microseconds>> reports(20, 0us);
    reports.insert(reports.end(), offs.begin(), offs.end());
    for (const auto& off : reports) {
        clock.advance(2205);
        now += 50ms;
        // The report says the sound lies `off` later; the device kept its pace.
        const auto delay =
            off ? std::optional<long>(queued + off->count() * static_cast<long>(rate) / 1000000)
                : std::nullopt;
        estimate = clock.nextFrameHeard(now, delay, true);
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
                      Report{"JumpNotLastingAThirdOfASecondIsNotFollowedYet",
                             {30000us, 30000us, 30000us, 30000us, 30000us, 30000us},
                             0ns},
                      Report{"JumpLateFollowsOnceItLasts",
                             {30000us, 30000us, 30000us, 30000us, 30000us, 30000us, 30000us},
                             30ms},
                      Report{"JumpEarlyFollowsOnceItLasts",
                             {-25000us, -25500us, -25000us, -25500us, -25000us, -25500us, -25500us},
                             -25500us},
                      // Reports past the bound agree to 2 ms: these, a period apart, do.
                      Report{"JumpWhoseReportsScatterBy1_5msFollowsOnceItLasts",
                             {30000us, 31500us, 30000us, 31500us, 30000us, 31500us, 30000us},
                             30ms},
                      // A report still ramping away past the bound, by 1.2 ms a report, is no
                      // loss: the sound stays on the frame count.
                      Report{"RampPastTheBoundIsNotFollowed",
                             {22000us, 23200us, 24400us, 25600us, 26800us, 28000us, 29200us},
                             0ns},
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
    // while every frame is heard on time. In the stream's first second; and after three steady
    // seconds, when the device ran dry for an instant and started afresh (a step that holds is
    // followed then): this one does not hold.
    for (const int steadyReports : {0, 60}) {
        std::vector<std::optional<std::chrono::microseconds>> offs(
            static_cast<std::size_t>(steadyReports), 0us);
        for (int k = 0; k <= 40; ++k) {
            offs.emplace_back(std::chrono::microseconds(std::max(0, 8000 - 200 * k)));
        }
        PlayoutClock clock(rate, 0);
        auto now = start;
        clock.nextFrameHeard(now, queued, true);
        // The first report of the running stream, which the clock is anchored on.
        clock.advance(2205);
        now += 50ms;
        auto last = clock.nextFrameHeard(now, queued, true);
        for (std::size_t k = 0; k < offs.size(); ++k) {
            clock.advance(2205);
            now += 50ms;
            if (steadyReports > 0 && k == static_cast<std::size_t>(steadyReports)) {
                clock.framesLost();
            }
            const auto estimate = clock.nextFrameHeard(now + *offs[k], queued, true);
            // Next to 50 ms of frames, the estimate moves by far less than the report's 8 ms.
            EXPECT_LT(std::chrono::abs(estimate - last - 50ms), 200us)
                << "after " << steadyReports << " steady reports";
            last = estimate;
        }
        EXPECT_LT(std::chrono::abs(last - (now + 50ms)), 1ms);
    }
}

struct Priming {
    const char* name;
    // The device's stream runs from once it holds this many frames.
    std::size_t runsFrom;
};

void PrintTo(const Priming& priming, std::ostream* out) {
    *out << priming.name;
}

class PlayoutClockPrimingTest : public ::testing::TestWithParam<Priming> {};

TEST_P(PlayoutClockPrimingTest, AnchorsOnTheFirstReportOnceTheDeviceRuns) {
    // Until its stream runs the device reports only what it was given, 8 ms short of when the
    // frames will be heard; from the first report after that, the truth.
    constexpr std::size_t period = 682;
    constexpr std::size_t buffer = 2048;
    constexpr auto serverDelay = 8ms;
    PlayoutClock clock(rate, buffer);
    std::size_t written = 0;
    for (int k = 0; k < 10; ++k) {
        const auto now = start + std::chrono::nanoseconds(
                                     std::llround(static_cast<double>(written) * 1e9 / rate));
        const bool running = written > GetParam().runsFrom;
        // What waits in the device: all it was given, then a buffer less the period taken.
        const auto waiting = static_cast<long>(running ? buffer - period : written);
        const auto heard =
            now +
            std::chrono::nanoseconds(std::llround(static_cast<double>(waiting) * 1e9 / rate)) +
            (running ? serverDelay : 0ms);
        // The device's report, as the sound server gives it.
        const auto estimate =
            clock.nextFrameHeard(now, waiting + (running ? std::lround(0.008 * rate) : 0), running);
        if (running) {
            EXPECT_LT(std::chrono::abs(estimate - heard), 50us) << "report " << k;
        }
        clock.advance(period);
        written += period;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Starts, PlayoutClockPrimingTest,
    ::testing::Values(Priming{"AtItsBuffer", 2048},
                      // It ran dry as it started and runs again two periods on: the frames
                      // written do not say when it runs, the device does.
                      Priming{"TwoPeriodsLate", 2048 + 2 * 682}));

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
        const auto estimate =
            clock.nextFrameHeard(now, std::lround((truth + ramp) * rate / 1e9), true);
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
        const auto estimate = clock.nextFrameHeard(now + wander, queued, true);
        clock.advance(period);
        error = static_cast<double>((estimate - heard).count());
        if (k == periods - 32) {
            errorHalfASecondAgo = error;
        }
    }
    EXPECT_LT(std::abs(error), 20e3) << "ns behind the device";
    EXPECT_LT(std::abs(error - errorHalfASecondAgo), 5e3) << "ns moved between two beats";
}

// How far the estimate moved within half a second (two beats at 120 bpm) at most, besides the
// frames written: from (seconds, estimate - sound in ns) in order of time.
double mostMovedInHalfASecond(const std::vector<std::pair<double, double>>& errors) {
    double most = 0.0;
    std::size_t earlier = 0;
    for (std::size_t k = 0; k < errors.size(); ++k) {
        while (errors[k].first - errors[earlier].first > 0.5) {
            ++earlier;
        }
        most = std::max(most, std::abs(errors[k].second - errors[earlier].second));
    }
    return most;
}

// A stream as the client plays it through PulseAudio: a period of 682 frames written whenever the
// device has taken one, and the device's report before each, wandering by 20 us, for a sound
// heard a steady 60 ms after it is written.
class PulseStream {
  public:
    static constexpr std::size_t period = 682;
    static constexpr double periodNanos = period * 1e9 / rate;

    // A report `off` ns from when the next frame is heard, then a period written; returns how
    // far the clock's estimate lay from it.
    double report(double off = 0.0) {
        const auto now = start + std::chrono::nanoseconds(std::llround(nanos));
        const double heard = static_cast<double>(written) * 1e9 / rate + 60e6 + moved;
        const double wander = ++reports % 2 == 0 ? 20e3 : -20e3;
        const auto delay = std::lround((heard + off + wander - nanos) * rate / 1e9);
        const double error =
            static_cast<double>((clock.nextFrameHeard(now, delay, true) - start).count()) - heard;
        clock.advance(period);
        written += period;
        nanos += periodNanos;
        return error;
    }

    // The mixer held off for `nanos` (blocked in a write, or not run): the device's queue
    // drains meanwhile, and three periods are then written at once, reported as if nothing had
    // moved, each `off` ns from the sound; returns when the hold-off ended.
    double holdOff(double nanosHeld, double off = 0.0) {
        nanos += nanosHeld;
        const double ended = nanos;
        for (int k = 0; k < 3; ++k) {
            report(off);
            nanos -= periodNanos - 0.05e6;
        }
        return ended;
    }

    PlayoutClock clock{rate, 2048};
    std::size_t written = 0;
    int reports = 0;
    // Of the next report, since the stream's start.
    double nanos = 0.0;
    // How much later than counted the sound is heard.
    double moved = 0.0;
};

// The sound server held off for 50 ms, and what the client saw in its reports when that happened
// (logged from a run whose clicks were recorded): no report while held off, the write blocking;
// the drained queue filled at once; a report that shows most of the move, then the whole of it,
// as steady as before.
struct Stall {
    const char* name;
    // How much later every frame written after the stall is heard.
    std::chrono::microseconds move;
    // How far the fresh stream's report swung away from the sound and back in its first
    // second, as PulseAudio's now and then does.
    std::chrono::microseconds swing{0};
    // How long the sound server was held off: held off for 20 ms, PulseAudio moved the sound
    // by 1.6 ms (a benchmark run's stall).
    std::chrono::milliseconds held{50};
};

void PrintTo(const Stall& stall, std::ostream* out) {
    *out << stall.name;
}

class PlayoutClockStallTest : public ::testing::TestWithParam<Stall> {};

TEST_P(PlayoutClockStallTest, FollowsAStepOfASteadyReportWithinTwoSeconds) {
    PulseStream stream;
    const double swing = static_cast<double>(GetParam().swing.count()) * 1e3;
    while (stream.nanos < 3e9) {
        stream.report(stream.nanos > 0.2e9 && stream.nanos < 0.5e9 ? swing : 0.0);
    }
    const double stallEnd = stream.holdOff(static_cast<double>(GetParam().held.count()) * 1e6);
    stream.moved = static_cast<double>(GetParam().move.count()) * 1e3;
    stream.report(-1.5e6);
    double worst = 0.0;
    while (stream.nanos < stallEnd + 5e9) {
        const bool judged = stream.nanos >= stallEnd + 2e9;
        const double error = stream.report();
        if (judged) {
            worst = std::max(worst, std::abs(error));
        }
    }
    EXPECT_LT(worst, 1e6) << "ns off the sound, at worst, from 2 s after the stall";
}

INSTANTIATE_TEST_SUITE_P(Moves, PlayoutClockStallTest,
                         ::testing::Values(Stall{"By12ms", 12000us}, Stall{"By18ms", 18000us},
                                           Stall{"By40ms", 40000us},
                                           Stall{"By12msAfterAFreshStreamsSwing", 12000us, 4000us},
                                           Stall{"By1_6msAfterA20msStall", 1600us, 0us, 20ms}),
                         [](const auto& stall) { return std::string(stall.param.name); });

TEST(PlayoutClockMoveTest, FollowsAStreamMovedToAnotherSinkWithinTwoSeconds) {
    // A stream moved to another sink plays on at that sink's time, up to a graph period away,
    // without a stall: its report steps, and stays.
    for (const double move : {3e6, 9e6, -15e6}) {
        PulseStream stream;
        while (stream.nanos < 3e9) {
            stream.report();
        }
        const double movedAt = stream.nanos;
        stream.moved = move;
        double worst = 0.0;
        while (stream.nanos < movedAt + 5e9) {
            const double error = stream.report();
            if (stream.nanos >= movedAt + 2e9) {
                worst = std::max(worst, std::abs(error));
            }
        }
        EXPECT_LT(worst, 1e6) << "ns off the sound, at worst, from 2 s after a move of " << move;
    }
}

TEST(PlayoutClockStallTest, NeverStepsForAReportSnappingBackToTheSound) {
    // After a stall PulseAudio's report creeps away from the sound, which stays put, by about
    // 1 ms a second for seconds, and snaps back toward it by a millisecond or two (recorded: by
    // 1.55 ms from 2.8 ms off): the report mending itself, not the sound moving. Here the snap
    // comes just after the mixer was held off for 30 ms, too short to lose a frame.
    PulseStream stream;
    while (stream.nanos < 3e9) {
        stream.report();
    }
    const double from = stream.nanos;
    const auto off = [&] {
        const double since = stream.nanos - from;
        return since < 3e9 ? -1e-3 * since : -1e6 - 1e-3 * (since - 3e9);
    };
    std::vector<std::pair<double, double>> errors;  // (seconds, estimate - sound in ns)
    while (stream.nanos < from + 5e9) {
        if (std::abs(stream.nanos - from - 3e9) < PulseStream::periodNanos / 2) {
            stream.holdOff(30e6);
        }
        errors.emplace_back(stream.nanos / 1e9, stream.report(off()));
    }
    EXPECT_LT(mostMovedInHalfASecond(errors), 250e3) << "ns";
}

TEST(PlayoutClockStallTest, NeverStepsWhereTheDeviceKeptItsPace) {
    // Through the pulse plugin into PipeWire's pulse server with a graph period of 256 frames
    // the report lies as still as PulseAudio's for tens of seconds, but steps by 0.6 to 1.5 ms
    // and back every few seconds, while the sound goes on on the frame count (recorded); the
    // device took every period in its time.
    PulseStream stream;
    std::vector<std::pair<double, double>> errors;  // (seconds, estimate - sound in ns)
    while (stream.nanos < 12e9) {
        const double since = stream.nanos - 3e9;
        const double off = since < 0.0 ? 0.0 : std::fmod(since, 4e9) < 2e9 ? 1.5e6 : -0.6e6;
        errors.emplace_back(stream.nanos / 1e9, stream.report(off));
    }
    EXPECT_LT(mostMovedInHalfASecond(errors), 250e3) << "ns";
}

// A jump past the resync bound right after the mixer was held off: the stall's, followed once a
// few reports agree on it, where a jump without a hold-off waits for 0.3 s of them. Held off
// means the write took more than 12 ms longer than its frames last.
struct HeldJump {
    const char* name;
    // How long the mixer was held off just before the sound moved 30 ms later (none: not held).
    std::chrono::milliseconds held;
    // Reports past the bound, a period of 682 frames apart, all agreeing.
    int reports;
    bool followed;
};

void PrintTo(const HeldJump& row, std::ostream* out) {
    *out << row.name;
}

class PlayoutClockHeldJumpTest : public ::testing::TestWithParam<HeldJump> {};

TEST_P(PlayoutClockHeldJumpTest, IsFollowedOnceItsReportsAgreedLongEnough) {
    const HeldJump& row = GetParam();
    PulseStream stream;
    while (stream.nanos < 3e9) {
        stream.report();
    }
    if (row.held > 0ms) {
        stream.holdOff(static_cast<double>(row.held.count()) * 1e6);
    }
    stream.moved = 30e6;
    double error = 0.0;
    for (int k = 0; k < row.reports; ++k) {
        error = stream.report();
    }
    // Followed, the estimate is on the sound; else still on the frame count, 30 ms early.
    EXPECT_LT(std::abs(error - (row.followed ? 0.0 : -30e6)), 1e6) << "ns off the sound";
}

INSTANTIATE_TEST_SUITE_P(
    Reports, PlayoutClockHeldJumpTest,
    // 50 ms of frames are four periods past the first report: its fifth.
    ::testing::Values(HeldJump{"AfterAStallFourReportsAreTooFew", 50ms, 4, false},
                      HeldJump{"AfterAStallFiveReportsAreEnough", 50ms, 5, true},
                      HeldJump{"AfterAHoldOfJustOver12msFiveReportsAreEnough", 13ms, 5, true},
                      HeldJump{"AfterAHoldOfJustUnder12msFiveReportsAreTooFew", 11ms, 5, false},
                      // 0.3 s of frames are 20 periods past the first report.
                      HeldJump{"WithoutAHold20ReportsAreTooFew", 0ms, 20, false},
                      HeldJump{"WithoutAHold21ReportsAreEnough", 0ms, 21, true}),
    [](const auto& row) { return std::string(row.param.name); });

// A smaller move of the report after a stall: a step, followed at once once it holds, where it
// leaves the reports' level by more than 1 ms, within half a second of the hold-off, and its
// reports then agree to 0.5 ms; else the report's own error, left to the slow loop.
struct HeldStep {
    const char* name;
    // From the end of a 50 ms hold-off to the move.
    std::chrono::milliseconds after;
    // How much later every frame is heard from then on.
    std::chrono::microseconds move;
    // Besides the move, every other report lies this much later, ...
    std::chrono::microseconds scatter;
    // ... and every report this much later than the one before.
    std::chrono::microseconds creep;
    bool followed;
};

void PrintTo(const HeldStep& row, std::ostream* out) {
    *out << row.name;
}

class PlayoutClockHeldStepTest : public ::testing::TestWithParam<HeldStep> {};

TEST_P(PlayoutClockHeldStepTest, IsFollowedOnlyWhereItCameJustAfterTheStallAndHeld) {
    const HeldStep& row = GetParam();
    PulseStream stream;
    while (stream.nanos < 3e9) {
        stream.report();
    }
    const double ended = stream.holdOff(50e6);
    const double movedAt = ended + static_cast<double>(row.after.count()) * 1e6;
    while (stream.nanos < movedAt) {
        stream.report();
    }
    const double move = static_cast<double>(row.move.count()) * 1e3;
    stream.moved = move;
    double error = 0.0;
    for (int k = 0; stream.nanos < movedAt + 1.5e9; ++k) {
        const double off = static_cast<double>(k % 2 * row.scatter.count() + k * row.creep.count());
        error = stream.report(off * 1e3);
    }
    if (row.followed) {
        EXPECT_LT(std::abs(error), std::abs(move) / 4) << "ns off the sound 1.5 s after it moved";
    } else {
        EXPECT_GT(std::abs(error), std::abs(move) / 2) << "ns off the sound 1.5 s after it moved";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Moves, PlayoutClockHeldStepTest,
    ::testing::Values(
        HeldStep{"OfJustOver1msIsAStep", 0ms, 1200us, 0us, 0us, true},
        HeldStep{"OfJustUnder1msIsLeftToTheLoop", 0ms, 800us, 0us, 0us, false},
        // A stall delays the sound; a report that steps earlier after one is the report's.
        HeldStep{"EarlierBy2msIsTheReports", 0ms, -2000us, 0us, 0us, false},
        HeldStep{"JustWithinHalfASecondOfTheStallIsAStep", 400ms, 2000us, 0us, 0us, true},
        HeldStep{"JustPastHalfASecondAfterTheStallIsTheReports", 600ms, 2000us, 0us, 0us, false},
        HeldStep{"WhoseReportsAgreeTo0_4msIsAStep", 0ms, 5000us, 400us, 0us, true},
        // 0.5 ms in less than 0.3 s, for a second: still moving, no step.
        HeldStep{"WhoseReportsGoOnMovingIsNone", 0ms, 5000us, 0us, 60us, false}),
    [](const auto& row) { return std::string(row.param.name); });

// A fresh stream's report that has come to lie steadily a little early (PulseAudio's, in its
// first seconds), then a stall that delays the sound: the sound moved by the report's step, so
// the estimate moves by that step, not to where the report lies, and not only as slowly as the
// report's own mending when the step takes the report back toward the estimate.
struct StallUnderALie {
    const char* name;
    // From 1.5 s into the stream on, every report lies this much later than the sound.
    std::chrono::microseconds lie;
    // How much later every frame written after the stall is heard.
    std::chrono::microseconds move;
    // When the lie began, in the stream's time: where it began just before the stall, inside the
    // step bound, the reports' level has only just come to it, and the step is measured from it.
    double lieFrom = 1.5e9;
    // How far off the sound the estimate may be 1.5 s after the stall: the slow loop follows the
    // lie meanwhile, by 0.7 ms at most here, the less the shorter the lie.
    std::chrono::microseconds within{850};
};

void PrintTo(const StallUnderALie& row, std::ostream* out) {
    *out << row.name;
}

class PlayoutClockStallUnderALieTest : public ::testing::TestWithParam<StallUnderALie> {};

TEST_P(PlayoutClockStallUnderALieTest, MovesByTheStallsStep) {
    const StallUnderALie& row = GetParam();
    const double lie = static_cast<double>(row.lie.count()) * 1e3;
    PulseStream stream;
    while (stream.nanos < row.lieFrom) {
        stream.report();
    }
    while (stream.nanos < 4e9) {
        stream.report(lie);
    }
    stream.holdOff(50e6, lie);
    stream.moved = static_cast<double>(row.move.count()) * 1e3;
    const double movedAt = stream.nanos;
    double error = 0.0;
    while (stream.nanos < movedAt + 1.5e9) {
        error = stream.report(lie);
    }
    // Stepping to the report, or not at all, leaves the estimate a whole millisecond or more off.
    EXPECT_LT(std::abs(error), static_cast<double>(row.within.count()) * 1e3)
        << "ns off the sound 1.5 s after the stall";
}

INSTANTIATE_TEST_SUITE_P(Moves, PlayoutClockStallUnderALieTest,
                         ::testing::Values(StallUnderALie{"BackPastTheEstimate", -2500us, 3000us},
                                           StallUnderALie{"PastTheEstimate", -1000us, 3000us},
                                           StallUnderALie{"ALieBegunJustBefore", -900us, 3000us,
                                                          3.5e9, 400us}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(PlayoutClockMoveTest, FollowsAStepThatCameWithoutAStallOnlyOnceItHeld0_6s) {
    // A stream moved to another sink steps and stays; a report that steps by as much and back
    // within 0.6 s, the device keeping its pace, is the report's: the sound did not move.
    PulseStream moved;
    PulseStream swung;
    while (moved.nanos < 3e9) {
        moved.report();
        swung.report();
    }
    const double from = moved.nanos;
    moved.moved = 3e6;
    std::vector<std::pair<double, double>> errors;  // (seconds, estimate - sound in ns)
    double followed = 0.0;
    while (moved.nanos < from + 3e9) {
        const double error = moved.report();
        if (moved.nanos < from + 0.7e9) {
            followed = error;
        }
        errors.emplace_back(swung.nanos / 1e9,
                            swung.report(swung.nanos < from + 0.5e9 ? 3e6 : 0.0));
    }
    EXPECT_LT(std::abs(followed), 0.3e6) << "ns off the moved sound 0.7 s after it moved";
    EXPECT_LT(mostMovedInHalfASecond(errors), 250e3) << "ns moved for a swing of 0.5 s";
}

TEST(PlayoutClockFollowTest, TakesBackAStandingOffsetOfTheReportOverTensOfSeconds) {
    // A report that lies 0.8 ms late from some moment on, the sound staying put: too small a
    // move to be a step, so the 16 s loop takes it: less than half of it in 4 s, nearly all in
    // 16. As fast where the reports scatter by 0.9 ms about it: what scatters less than a fresh
    // stream's report (2 ms) is trusted as much as a steady one.
    constexpr double off = 0.8e6;
    for (const double scatter : {0.0, 0.9e6}) {
        PulseStream stream;
        while (stream.nanos < 3e9) {
            stream.report();
        }
        const double from = stream.nanos;
        double after4s = 0.0;
        double after16s = 0.0;
        for (int k = 0; stream.nanos < from + 16e9; ++k) {
            const double error = stream.report(off + (k % 2 == 0 ? scatter : -scatter));
            (stream.nanos < from + 4e9 ? after4s : after16s) = error;
        }
        EXPECT_LT(after4s, 0.5 * off) << "ns taken in 4 s, reports scattering by " << scatter;
        EXPECT_GT(after16s, 0.9 * off) << "ns taken in 16 s, reports scattering by " << scatter;
    }
}

TEST(PlayoutClockGraphServerTest, ARestWithinTheReportsScatterIsNoJumpButOnePastItIs) {
    // Through the pulse plugin into a graph-based server the report scatters by tens of
    // milliseconds and rests between its swings, while the sound runs on the frame count. A
    // jump is what lies past four times the scatter (here 10 ms): a rest at 30 ms is the
    // report's, one at 60 ms that holds is a move of the sound.
    for (const double rest : {30e6, 60e6}) {
        const bool moves = rest > 40e6;
        PulseStream stream;
        std::vector<std::pair<double, double>> errors;  // (seconds, estimate - sound in ns)
        for (int k = 0; stream.nanos < 8e9; ++k) {
            const double at = stream.nanos;
            const bool resting = at >= 6e9 && (moves || at < 6.5e9);
            if (resting && moves) {
                stream.moved = rest;
            }
            const double off = at < 1e9     ? 0.0
                               : resting    ? (moves ? 0.0 : rest)
                               : k % 2 == 0 ? 10e6
                                            : -10e6;
            errors.emplace_back(at / 1e9, stream.report(off));
        }
        if (moves) {
            EXPECT_LT(std::abs(errors.back().second), 1e6) << "ns off a sound moved by " << rest;
        } else {
            EXPECT_LT(mostMovedInHalfASecond(errors), 250e3) << "ns moved for a rest at " << rest;
        }
    }
}

// A step of a report is followed only once the report proved steady: for 2 s, or, once it
// strayed after the stream's first second, for a minute. Here it strays by ramping away by
// 10 ms a second for half a second and snapping back, as the pulse route onto a graph-based
// server's does; then a 50 ms stall moves the sound 5 ms later.
struct Trust {
    const char* name;
    // When the ramp begins, in seconds from the stream's start.
    double strayAt;
    // When the stall begins.
    double stallAt;
    bool followed;
};

void PrintTo(const Trust& row, std::ostream* out) {
    *out << row.name;
}

class PlayoutClockTrustTest : public ::testing::TestWithParam<Trust> {};

TEST_P(PlayoutClockTrustTest, FollowsAStallsStepOnlyFromAReportThatProvedSteady) {
    const Trust& row = GetParam();
    PulseStream stream;
    while (stream.nanos < row.stallAt * 1e9) {
        const double since = stream.nanos - row.strayAt * 1e9;
        stream.report(since >= 0.0 && since < 0.5e9 ? 10e-3 * since : 0.0);
    }
    const double ended = stream.holdOff(50e6);
    stream.moved = 5e6;
    double error = 0.0;
    while (stream.nanos < ended + 1.5e9) {
        error = stream.report();
    }
    if (row.followed) {
        EXPECT_LT(std::abs(error), 0.5e6) << "ns off the sound 1.5 s after the stall";
    } else {
        EXPECT_GT(std::abs(error), 2.5e6) << "ns off the sound 1.5 s after the stall";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Strays, PlayoutClockTrustTest,
    // The stray is seen as the ramp snaps back, 0.5 s after it began; the step is confirmed
    // 0.3 s after the stall.
    ::testing::Values(Trust{"InTheFirstSecondThenSteadyFor1_5s", 0.3, 2.0, false},
                      Trust{"InTheFirstSecondThenSteadyFor2_5s", 0.3, 3.0, true},
                      Trust{"LaterThenSteadyFor20s", 3.0, 23.5, false},
                      Trust{"LaterThenSteadyForMoreThanAMinute", 3.0, 65.5, true}),
    [](const auto& row) { return std::string(row.param.name); });

// The first five seconds of a stream through the pulse plugin into PipeWire's pulse server
// (graph period 1024 frames), logged from the client in a run whose clicks were recorded: when
// each report was taken (us from the stream's first) and the frames it said were queued, a
// period of 682 frames written after each. The clicks were heard on the frame count, exactly;
// the report ramped away from it by some 10 ms a second and jumped by 3 to 20 ms.
struct Logged {
    long micros;
    std::optional<long> delay;
};

const std::vector<Logged> pulseLayerOfAGraphServer = {
    {0, std::nullopt}, {1424, 620},     {1463, 1301},    {1496, 1981},    {6408, 1782},
    {27876, 1518},     {28037, 2192},   {49056, 1947},   {70568, 1681},   {91704, 1431},
    {91771, 2110},     {113062, 1853},  {134343, 1596},  {134385, 2277},  {155782, 2015},
    {177030, 1764},    {198510, 1499},  {198610, 2176},  {219804, 1924},  {241215, 1662},
    {241257, 2342},    {262473, 2089},  {283857, 1829},  {305165, 1571},  {305212, 2251},
    {326372, 2026},    {347885, 1761},  {369720, 1482},  {369791, 2161},  {390514, 1931},
    {411823, 1676},    {411883, 2355},  {433208, 2099},  {454426, 1847},  {475852, 1586},
    {475998, 2262},    {497117, 2015},  {518553, 1753},  {539822, 1500},  {539864, 2180},
    {561157, 1925},    {582534, 1666},  {582578, 2346},  {603880, 2091},  {625125, 1838},
    {646347, 1691},    {646391, 2371},  {667765, 2116},  {689088, 1864},  {710395, 1612},
    {710501, 2289},    {731785, 2038},  {753061, 1787},  {753092, 2468},  {774483, 2212},
    {795769, 1961},    {817142, 1706},  {817261, 2383},  {838355, 2140},  {859798, 1882},
    {859832, 2563},    {881696, 2286},  {902349, 2063},  {923859, 1802},  {924007, 2478},
    {945028, 2238},    {966532, 1977},  {987652, 1734},  {987695, 2414},  {1009033, 2160},
    {1030339, 1908},   {1030376, 2589}, {1051782, 2332}, {1073007, 2084}, {1094378, 1829},
    {1094413, 2509},   {1115717, 2258}, {1137017, 2006}, {1158487, 1747}, {1158614, 2423},
    {1179808, 2176},   {1201084, 1925}, {1201124, 2606}, {1222562, 2348}, {1243769, 2100},
    {1265172, 1843},   {1265238, 2523}, {1286445, 2485}, {1307866, 2231}, {1307911, 2911},
    {1329218, 2662},   {1350616, 2410}, {1371851, 2165}, {1371898, 2844}, {1393690, 2575},
    {1414487, 2348},   {1435688, 2105}, {1435770, 2783}, {1457201, 2529}, {1478489, 2281},
    {1478534, 2961},   {1499798, 2715}, {1521102, 2466}, {1542554, 2211}, {1542593, 2892},
    {1563765, 2649},   {1585181, 2396}, {1606442, 2149}, {1606481, 2829}, {1627740, 2582},
    {1649028, 2335},   {1649063, 3016}, {1670399, 2766}, {1691762, 2515}, {1713199, 2261},
    {1713238, 2941},   {1734516, 2694}, {1755797, 2446}, {1777180, 2194}, {1777308, 2871},
    {1798457, 2629},   {1819784, 2380}, {1819821, 3060}, {1841092, 2813}, {1862512, 2558},
    {1883787, 2312},   {1883823, 2993}, {1905618, 2723}, {1926396, 2498}, {1926465, 3177},
    {1947794, 2927},   {1969173, 2675}, {1990437, 2429}, {1990476, 3109}, {2011812, 2859},
    {2033126, 2610},   {2054540, 2357}, {2054663, 3034}, {2075789, 2793}, {2097103, 2544},
    {2097153, 3224},   {2118430, 2977}, {2139711, 2729}, {2161096, 2477}, {2161132, 3158},
    {2182450, 2909},   {2203853, 2656}, {2225134, 2409}, {2225173, 3089}, {2246528, 2838},
    {2267693, 2596},   {2267760, 3275}, {2289094, 3025}, {2310413, 2776}, {2331912, 2519},
    {2331972, 3199},   {2353099, 2958}, {2374503, 2705}, {2395738, 2459}, {2395791, 3139},
    {2417800, 2860},   {2438361, 2644}, {2438409, 3324}, {2459768, 3073}, {2481185, 2820},
    {2502474, 2572},   {2502521, 3252}, {2523706, 3009}, {2545093, 2757}, {2545138, 3437},
    {2566406, 3279},   {2587795, 3028}, {2609149, 2778}, {2609279, 3454}, {2630419, 3214},
    {2651870, 2960},   {2673219, 2710}, {2673262, 3390}, {2694428, 3148}, {2715818, 2897},
    {2715860, 3577},   {2737056, 3334}, {2758494, 3081}, {2779723, 2836}, {2779794, 3515},
    {2801110, 3267},   {2822469, 3017}, {2843722, 2771}, {2843782, 3451}, {2865167, 3200},
    {2886456, 2953},   {2886497, 3633}, {2907794, 3385}, {2929651, 3113}, {2950437, 2888},
    {2950549, 3566},   {2971686, 3325}, {2993104, 3072}, {3014327, 2828}, {3014352, 3509},
    {3035695, 3260},   {3057016, 3011}, {3057046, 3692}, {3078411, 3442}, {3099707, 3195},
    {3121076, 2944},   {3121131, 3624}, {3142395, 3378}, {3163788, 3126}, {3163835, 3806},
    {3185038, 3563},   {3206408, 3312}, {3227716, 3064}, {3227776, 3744}, {3249049, 3497},
    {3270388, 3248},   {3291685, 3001}, {3291754, 3680}, {3313042, 3433}, {3334416, 3182},
    {3334451, 3863},   {3355858, 3610}, {3377058, 3367}, {3398482, 3114}, {3398522, 3795},
    {3419858, 3546},   {3441679, 3275}, {3462401, 3053}, {3462474, 3732}, {3483789, 3484},
    {3505230, 3230},   {3505382, 3905}, {3526469, 3667}, {3547873, 3415}, {3569139, 3169},
    {3569186, 3849},   {3590532, 3600}, {3611792, 3354}, {3633303, 3097}, {3633428, 3774},
    {3654514, 3535},   {3676000, 3280}, {3676044, 3960}, {3697154, 3721}, {3718582, 3466},
    {3739861, 3221},   {3739911, 3901}, {3761244, 3652}, {3782619, 3401}, {3782739, 4078},
    {3803795, 3841},   {3825306, 3584}, {3846530, 3340}, {3846572, 4020}, {3868018, 3766},
    {3889178, 3525},   {3910530, 3275}, {3910649, 3952}, {3932000, 3702}, {3953754, 3435},
    {3953837, 4113},   {3974610, 3889}, {3995775, 3647}, {4017223, 3392}, {4017322, 4071},
    {4038533, 3827},   {4059887, 3577}, {4081233, 2857}, {4081276, 3538}, {4102604, 3286},
    {4123870, 3038},   {4123912, 3718}, {4145270, 3465}, {4166578, 3215}, {4188048, 2958},
    {4188171, 3634},   {4209242, 3394}, {4230618, 3141}, {4251899, 2892}, {4251942, 3572},
    {4273218, 3323},   {4294521, 3073}, {4294563, 3753}, {4315771, 3507}, {4337246, 3250},
    {4358526, 3001},   {4358568, 3681}, {4379919, 3429}, {4401083, 3185}, {4401155, 3863},
    {4422610, 3607},   {4443900, 3357}, {4465856, 3078}, {4465939, 3757}, {4486478, 3540},
    {4507912, 3284},   {4529196, 3035}, {4529241, 3715}, {4550550, 3465}, {4571801, 3217},
    {4571852, 3897},   {4593195, 3645}, {4614538, 3393}, {4636020, 3135}, {4636070, 3815},
    {4657196, 3573},   {4678720, 3313}, {4699901, 3068}, {4699950, 3748}, {4721412, 3491},
    {4742510, 3250},   {4742570, 3929}, {4764055, 3671}, {4785292, 3424}, {4806593, 3174},
    {4806717, 3850},   {4827901, 3605}, {4849261, 3353}, {4870525, 3104}, {4870575, 3784},
    {4891892, 3534},   {4913223, 3282}, {4913290, 3961}, {4934695, 3707}, {4955975, 3458},
    {4977785, 3185},   {4977849, 3865}, {4998494, 3643},
};

TEST(PlayoutClockGraphServerTest, HoldsTheBeatThroughAReportThatScattersAsRecorded) {
    constexpr std::size_t period = 682;
    PlayoutClock clock(rate, 2048);
    std::vector<std::pair<double, double>> moves;  // (seconds, estimate - frame count in ns)
    for (std::size_t k = 0; k < pulseLayerOfAGraphServer.size(); ++k) {
        const auto& logged = pulseLayerOfAGraphServer[k];
        const auto now = start + std::chrono::microseconds(logged.micros);
        // The device took its buffer with the fourth period written.
        const auto estimate = clock.nextFrameHeard(now, logged.delay, k * period >= 2048);
        clock.advance(period);
        const double counted = static_cast<double>(k * period) * 1e9 / rate;
        // From the first report after the device took its buffer, which anchors the estimate.
        if (k >= 4) {
            moves.emplace_back(static_cast<double>(logged.micros) / 1e6,
                               static_cast<double>((estimate - start).count()) - counted);
        }
    }
    // Two beats at 120 bpm apart, the estimate moves by far less than the report's swings.
    EXPECT_LT(mostMovedInHalfASecond(moves), 250e3) << "ns";
}

}  // namespace
}  // namespace tw::playout
