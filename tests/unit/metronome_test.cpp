/*
 * Drives a Metronome with a fake clock and checks when ticks reach its mailbox and which due time
 * they carry. setTempo lays a grid of beats one period apart, the timer posts each beat one output
 * lead before it is due, and the mailbox holds a single tick until it is taken. Time moves only
 * through advance(), so the tests step to 1 ms before a beat, expect nothing, then step onto it.
 */
#include "click/Metronome.h"

#include <gtest/gtest.h>

#include "FakeBeatOutput.h"
#include "FakeClock.h"

namespace tw::click {
namespace {

using std::chrono::milliseconds;

// advance() returns once the timer has acted on the new time, so a due tick is in the mailbox
// by then: taking it without blocking keeps a lost tick from hanging the test.
std::optional<Clock::TimePoint> takenTick(Metronome& metronome) {
    // gridTime is the moment the beat is due, not the moment it was handed over; with a lead the
    // two differ.
    const auto tick = metronome.tryTakeTick();
    return tick ? std::optional(tick->gridTime) : std::nullopt;
}

// Members are built in the order they are declared and destroyed in reverse. The metronome holds
// on to the clock, the output and the threads, so it must stay last.
class MetronomeTest : public ::testing::Test {
  protected:
    // Returns an optional so that it compares directly with tick(): a missing tick then fails the
    // check instead of being dereferenced.
    std::optional<Clock::TimePoint> at(milliseconds offset) const { return start + offset; }
    std::optional<Clock::TimePoint> tick() { return takenTick(metronome); }

    testing::FakeClock clock;
    testing::FakeBeatOutput output;
    SystemThreads threads;
    Clock::TimePoint start = clock.now();
    Metronome metronome{clock, output, threads};
};

TEST(MetronomePeriod, IsSixtyThousandOverTheTempoTruncated) {
    testing::FakeClock clock;
    testing::FakeBeatOutput output;
    SystemThreads threads;
    Metronome metronome(clock, output, threads);
    // Integer division drops the fraction: 60000 / 61 is 983.6 and gives 983 ms. At 60000 the
    // period is 1 ms, the shortest there is.
    const std::pair<std::int64_t, milliseconds> table[] = {
        {120, milliseconds(500)}, {100, milliseconds(600)}, {61, milliseconds(983)},
        {7, milliseconds(8571)},  {1, milliseconds(60000)}, {60000, milliseconds(1)},
    };
    for (const auto& [tempo, period] : table) {
        metronome.setTempo(tempo);
        EXPECT_EQ(metronome.period(), period) << "tempo " << tempo;
    }
}

TEST(MetronomePeriod, TemposWithoutABeatLeaveTheStateAsItIs) {
    testing::FakeClock clock;
    testing::FakeBeatOutput output;
    SystemThreads threads;
    Metronome metronome(clock, output, threads);
    // 60001 would truncate to a period of 0 ms, so it is refused like zero and negative tempos. A
    // metronome that never had a tempo then still has no period.
    for (const std::int64_t tempo :
         std::initializer_list<std::int64_t>{0, -5, 60001, INT64_MIN, INT64_MAX}) {
        metronome.setTempo(tempo);
        EXPECT_EQ(metronome.period(), std::nullopt) << "tempo " << tempo;
    }
    metronome.setTempo(120);
    // With a beat running, a refused tempo neither stops nor changes it: zero is not a way to
    // stop.
    for (const std::int64_t tempo : std::initializer_list<std::int64_t>{0, -120, 600000}) {
        metronome.setTempo(tempo);
        EXPECT_EQ(metronome.period(), milliseconds(500)) << "tempo " << tempo;
    }
}

TEST_F(MetronomeTest, StartsStoppedAndTicksNeverWithoutATempo) {
    // Two minutes without a tempo, far longer than the longest period of 60000 ms.
    clock.advance(milliseconds(120000));
    EXPECT_FALSE(metronome.tryTakeTick());
}

TEST_F(MetronomeTest, FirstTickComesOneWholePeriodAfterSetTempoThenEveryPeriod) {
    metronome.setTempo(120);
    clock.advance(milliseconds(499));
    EXPECT_FALSE(metronome.tryTakeTick());
    clock.advance(milliseconds(1));
    EXPECT_EQ(tick(), at(milliseconds(500)));
    for (int beat = 2; beat <= 5; ++beat) {
        clock.advance(milliseconds(500));
        EXPECT_EQ(tick(), at(milliseconds(500 * beat)));
    }
}

// A tempo whose reader was held off still beats from when it came; one read much later, or an
// arrival after the call (a stepped clock), beats from the call.
TEST(MetronomeArrival, TheGridCountsFromTheArrivalOnlyWhileTheReadWasHeldBriefly) {
    struct Row {
        const char* what;
        std::optional<milliseconds> arrivedBeforeTheCall;
        // Counted from the call, not from the arrival: held 40 ms, the first beat is due 500 - 40
        // = 460 ms after the call.
        milliseconds firstDue;
    };
    const Row rows[] = {
        {"no arrival", std::nullopt, milliseconds(500)},
        {"held 5 ms", milliseconds(5), milliseconds(495)},
        // A scheduler's hold of some tens of ms is forgiven; one past a twentieth of a second
        // is no scheduler's.
        {"held 40 ms", milliseconds(40), milliseconds(460)},
        {"held 60 ms", milliseconds(60), milliseconds(500)},
        {"held the longest", Metronome::longestHeldRead,
         milliseconds(500) - Metronome::longestHeldRead},
        {"held longer", Metronome::longestHeldRead + milliseconds(1), milliseconds(500)},
        {"arrived after the call", milliseconds(-1), milliseconds(500)},
    };
    for (const auto& row : rows) {
        testing::FakeClock clock;
        testing::FakeBeatOutput output;
        SystemThreads threads;
        Metronome metronome{clock, output, threads};
        // Moves time on first, so that the arrivals before the call still lie after the metronome
        // was made.
        clock.advance(milliseconds(1000));
        const auto call = clock.now();
        std::optional<Clock::TimePoint> arrived;
        if (row.arrivedBeforeTheCall) {
            // The row with -1 ms gives an arrival 1 ms after the call.
            arrived = call - *row.arrivedBeforeTheCall;
        }
        metronome.setTempo(120, arrived);
        clock.advance(row.firstDue - milliseconds(1));
        EXPECT_FALSE(metronome.tryTakeTick()) << row.what;
        clock.advance(milliseconds(1));
        EXPECT_EQ(takenTick(metronome), call + row.firstDue) << row.what;
        // The second beat shows that the whole grid has moved and not just its first tick.
        clock.advance(milliseconds(500));
        EXPECT_EQ(takenTick(metronome), call + row.firstDue + milliseconds(500)) << row.what;
    }
}

TEST_F(MetronomeTest, SlowConsumerFindsOneTickAndTheOthersAreLost) {
    metronome.setTempo(120);
    // Three separate steps let the timer act at 500, 1000 and 1500 ms. One step of 1500 ms would
    // be a single late wake-up, which carries the latest beat instead of the first.
    for (int i = 0; i < 3; ++i) {
        clock.advance(milliseconds(500));
    }
    // The first tick waited in the mailbox; the two after it found it full.
    EXPECT_EQ(tick(), at(milliseconds(500)));
    EXPECT_FALSE(metronome.tryTakeTick());
}

TEST_F(MetronomeTest, LateTimerSkipsToTheGridAndStaysOnIt) {
    metronome.setTempo(120);
    // One jump passes the beats at 500, 1000 and 1500 ms. The late timer posts only the latest of
    // them, and the next beat is at 2000 ms, not one period after the wake-up at 1700 ms.
    clock.advance(milliseconds(1700));
    EXPECT_EQ(tick(), at(milliseconds(1500)));
    clock.advance(milliseconds(299));
    EXPECT_FALSE(metronome.tryTakeTick());
    clock.advance(milliseconds(1));
    EXPECT_EQ(tick(), at(milliseconds(2000)));
}

TEST_F(MetronomeTest, SameTempoAgainRestartsTheGrid) {
    metronome.setTempo(120);
    clock.advance(milliseconds(300));
    // The new grid counts from this call at 300 ms, so its first beat is due at 800 ms.
    metronome.setTempo(120);
    clock.advance(milliseconds(300));
    EXPECT_FALSE(metronome.tryTakeTick()) << "the old grid's beat at 500 ms must not come";
    clock.advance(milliseconds(200));
    EXPECT_EQ(tick(), at(milliseconds(800)));
}

TEST_F(MetronomeTest, StopKeepsAWaitingTickAndSilencesTheRest) {
    metronome.setTempo(120);
    clock.advance(milliseconds(500));
    metronome.stop();
    // Stopping twice must do no more than stopping once.
    metronome.stop();
    clock.advance(milliseconds(5000));
    // The tick posted before the stop is still there to take, with its own due time.
    EXPECT_EQ(tick(), at(milliseconds(500)));
    EXPECT_FALSE(metronome.tryTakeTick());
}

TEST_F(MetronomeTest, SetTempoKeepsAWaitingTickAndRunsOnANewGridAfterStop) {
    metronome.setTempo(120);
    clock.advance(milliseconds(500));
    metronome.stop();
    clock.advance(milliseconds(250));
    // Called at 750 ms with a period of 1000 ms, so the first new beat is due at 1750 ms. The old
    // tick from 500 ms still sits in the mailbox and is not replaced.
    metronome.setTempo(60);
    EXPECT_EQ(tick(), at(milliseconds(500)));
    clock.advance(milliseconds(999));
    EXPECT_FALSE(metronome.tryTakeTick());
    clock.advance(milliseconds(1));
    EXPECT_EQ(tick(), at(milliseconds(1750)));
}

TEST_F(MetronomeTest, HandsEachTickOverOneLeadEarlyCarryingItsDueTime) {
    // With a lead of 120 ms the beat due at 500 ms is handed over at 380 ms, and the one due at
    // 1000 ms at 880 ms.
    output.setLead(milliseconds(120));
    metronome.setTempo(120);
    clock.advance(milliseconds(379));
    EXPECT_FALSE(metronome.tryTakeTick());
    clock.advance(milliseconds(1));
    EXPECT_EQ(tick(), at(milliseconds(500)));
    clock.advance(milliseconds(500));
    EXPECT_EQ(tick(), at(milliseconds(1000)));
}

TEST_F(MetronomeTest, APeriodShorterThanTheLeadHandsTheFirstTickOverAtOnceThenKeepsTheGrid) {
    output.setLead(milliseconds(150));
    metronome.setTempo(600);
    // The period is 100 ms, so the first handover, at 100 - 150 ms, is already past. Advancing by
    // zero lets the timer act without moving time. The next beat, due at 200 ms, follows at 50 ms.
    clock.advance(milliseconds(0));
    EXPECT_EQ(tick(), at(milliseconds(100)));
    clock.advance(milliseconds(49));
    EXPECT_FALSE(metronome.tryTakeTick());
    clock.advance(milliseconds(1));
    EXPECT_EQ(tick(), at(milliseconds(200)));
}

TEST_F(MetronomeTest, TellsTheOutputWhetherBeatsAreComing) {
    // The output must hear only of beats that will really come, so a refused tempo on a stopped
    // metronome leaves the flag false.
    metronome.setTempo(0);
    EXPECT_FALSE(output.coming()) << "a tempo without a beat brings none";
    metronome.setTempo(120);
    EXPECT_TRUE(output.coming());
    metronome.stop();
    EXPECT_FALSE(output.coming());
}

}  // namespace
}  // namespace tw::click
