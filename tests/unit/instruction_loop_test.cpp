/*
 * Runs runInstructionLoop over scripted bytes and checks which instructions reach its callback,
 * which arrival time each carries and why the loop ends. A frame is two CRLF lines, a code and
 * then its payload, both taken through a LineBuffer that the caller owns and may have read from
 * before. Each script runs out, so the loop always returns and the tests need no second thread.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ScriptedStream.h"
#include "link/LineBuffer.h"
#include "link/ServerSession.h"

namespace tw::link {
namespace {

// What the loop asks of the beat, in order.
std::vector<std::string> beatCallsFor(const std::string& frames) {
    testing::ScriptedStream stream({frames});
    auto lines = createLineBuffer();
    std::vector<std::string> calls;
    // Instructions of other kinds are dropped here without a trace, so an empty result means only
    // that no tempo and no stop came through.
    runInstructionLoop(stream, lines, [&](const protocol::Instruction& instruction, auto) {
        if (instruction.kind == protocol::Instruction::Kind::tempo) {
            calls.push_back(std::to_string(instruction.tempo));
        } else if (instruction.kind == protocol::Instruction::Kind::stop) {
            calls.emplace_back("stop");
        }
    });
    return calls;
}

TEST(InstructionLoop, TempoInstructionsReachTheBeatOnlyAsOffOrANumber) {
    // The code is read as a number, so "05" is 5, while the word "off" must match exactly and
    // blanks around a number spoil it. A bad payload yields no call. -3 does get through: the loop
    // passes on what parses as a number and does not judge whether it can be a tempo.
    const std::pair<const char*, std::vector<std::string>> table[] = {
        {"5\r\noff\r\n", {"stop"}},
        {"5\r\n120\r\n", {"120"}},
        {"5\r\n+120\r\n", {"120"}},
        {"05\r\n-3\r\n", {"-3"}},
        {"5\r\nOFF\r\n", {}},
        {"5\r\n 120\r\n", {}},
        {"5\r\n120 \r\n", {}},
        {"5\r\n\r\n", {}},
        {"7\r\n120\r\n", {}},
        {"6\r\n120\r\n", {}},
        {"5\r\n99999999999999999999\r\n", {}},
    };
    for (const auto& [frames, calls] : table) {
        EXPECT_EQ(beatCallsFor(frames), calls) << frames;
    }
}

// The beat of a tempo counts from its payload's arrival: a code that came earlier says nothing of
// when the number came.
TEST(InstructionLoop, AnInstructionCarriesTheArrivalOfItsPayload) {
    const TimePoint codeCame{std::chrono::milliseconds(1)};
    const TimePoint payloadCame{std::chrono::milliseconds(7)};
    // The frame is split over two reads, so the code's time, 1 ms, and the payload's, 7 ms, can be
    // told apart.
    testing::ScriptedStream stream(std::vector<std::pair<std::string, TimePoint>>{
        {"5\r\n", codeCame}, {"120\r\n", payloadCame}});
    auto lines = createLineBuffer();
    std::vector<std::optional<TimePoint>> arrivals;
    runInstructionLoop(stream, lines, [&](const protocol::Instruction&, auto arrived) {
        arrivals.push_back(arrived);
    });
    EXPECT_EQ(arrivals, std::vector<std::optional<TimePoint>>{payloadCame});
}

// A tempo that came with the welcome waited for the set-up of the sound, which is no time to
// beat from; the next read's tempo beats from its arrival again.
TEST(InstructionLoop, FramesThatCameWithTheWelcomeCarryNoArrival) {
    const TimePoint withTheWelcome{std::chrono::milliseconds(1)};
    const TimePoint later{std::chrono::milliseconds(900)};
    testing::ScriptedStream stream(std::vector<std::pair<std::string, TimePoint>>{
        {"welcome\r\n5\r\n120\r\n", withTheWelcome}, {"5\r\n60\r\n", later}});
    auto lines = createLineBuffer();
    // This read takes only the welcome and leaves "5" and "120" queued in the buffer, which is why
    // the loop must be given the same buffer. It then delivers 120 with no arrival, although the
    // buffer's read had a time, and 60 with its own 900 ms.
    ASSERT_EQ(*lines.readLine(stream), "welcome");
    std::vector<std::optional<TimePoint>> arrivals;
    runInstructionLoop(stream, lines, [&](const protocol::Instruction&, auto arrived) {
        arrivals.push_back(arrived);
    });
    EXPECT_EQ(arrivals, (std::vector<std::optional<TimePoint>>{std::nullopt, later}));
}

TEST(InstructionLoop, AnIllegalCodeEndsTheLoopBeforeLaterFrames) {
    // After "abc" the loop cannot tell codes from payloads any more, so the well-formed 120 behind
    // it must not be played.
    EXPECT_EQ(beatCallsFor("5\r\n60\r\nabc\r\n5\r\n120\r\n"), std::vector<std::string>{"60"});
}

TEST(InstructionLoop, SaysWhyItEnded) {
    // The same "EOF" means two things by where it falls: after a whole frame the next instruction
    // is lost, after a lone code its payload is.
    const std::pair<const char*, LoopEnd> table[] = {
        {"6\r\nhi\r\n", {LoopEnd::Kind::instructionLost, "EOF"}},
        {"abc\r\n6\r\n", {LoopEnd::Kind::illegalInstruction, "invalid syntax"}},
        {"6\r\n", {LoopEnd::Kind::payloadLost, "EOF"}},
    };
    for (const auto& [frames, expected] : table) {
        testing::ScriptedStream stream({frames});
        auto lines = createLineBuffer();
        const auto end =
            runInstructionLoop(stream, lines, [](const protocol::Instruction&, auto) {});
        EXPECT_EQ(end.kind, expected.kind) << frames;
        EXPECT_EQ(end.detail, expected.detail) << frames;
    }
}

}  // namespace
}  // namespace tw::link
