#include "link/LineBuffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScriptedStream.h"

namespace tw::link {
namespace {

using testing::ScriptedStream;

// Every line until the stream fails, then the failure's text.
std::vector<std::string> drain(ScriptedStream& stream, LineBuffer& lines) {
    std::vector<std::string> got;
    for (;;) {
        auto line = lines.readLine(stream);
        if (!line) {
            got.push_back("<" + line.error().text + ">");
            return got;
        }
        got.push_back(*line);
    }
}

struct FramingCase {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FramingCase& framing, std::ostream* out) {
    *out << framing.name;
}

class LineFraming : public ::testing::TestWithParam<FramingCase> {};

TEST_P(LineFraming, CutsTheStreamAtEveryCrLfAndNowhereElse) {
    ScriptedStream stream(GetParam().chunks);
    auto lines = createLineBuffer();
    EXPECT_EQ(drain(stream, lines), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, LineFraming,
    ::testing::Values(
        FramingCase{"TwoLinesInOneChunk", {"A\r\nB\r\n"}, {"A", "B", "<EOF>"}},
        FramingCase{"EmptyLinesCount", {"A\r\n\r\nB\r\n"}, {"A", "", "B", "<EOF>"}},
        FramingCase{"LoneLfAndCrAreData", {"A\nB\rC\r\n"}, {"A\nB\rC", "<EOF>"}},
        FramingCase{"ShortReadWithoutLineEndStandsAlone", {"A"}, {"A", "<EOF>"}},
        FramingCase{
            "TailAfterLastLineEndWaitsForTheRest", {"5\r\n12", "0\r\n"}, {"5", "120", "<EOF>"}},
        FramingCase{"LineEndCutBetweenCrAndLf", {"6\r", "\nhi\r", "\n"}, {"6", "hi", "<EOF>"}},
        FramingCase{"ChunkEndingInCrWaits", {"abc\r", "def\r\n"}, {"abc\rdef", "<EOF>"}},
        FramingCase{"PartialLineIsHandedOutBeforeTheFailure", {"A\r\nB"}, {"A", "B", "<EOF>"}},
        FramingCase{"WelcomeCutByTheNetworkIsTwoPieces",
                    {"Welcome to ", "Marrowfent!\r\n"},
                    {"Welcome to ", "Marrowfent!", "<EOF>"}},
        FramingCase{"FullBufferIsAlwaysPartOfALongerLine",
                    {std::string(1024, 'x'), std::string(10, 'y') + "\r\n"},
                    {std::string(1024, 'x') + std::string(10, 'y'), "<EOF>"}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(LineBuffer, ABurstReadInBufferSizedPiecesLosesNothing) {
    std::string burst;
    std::vector<std::string> expected;
    for (int i = 0; i < 3000; ++i) {
        expected.push_back("payload number " + std::to_string(i));
        burst += expected.back() + "\r\n";
    }
    expected.push_back("<EOF>");
    ScriptedStream stream({burst});
    auto lines = createLineBuffer();
    EXPECT_EQ(drain(stream, lines), expected);
    EXPECT_EQ(stream.reads, static_cast<int>((burst.size() + 1023) / 1024) + 1);
}

TEST(LineBuffer, QueuedLinesNeedNoReadAndOutliveTheClose) {
    ScriptedStream stream({"A\r\nB\r\nC\r\n"}, "Connection reset by peer");
    auto lines = createLineBuffer();
    EXPECT_EQ(*lines.readLine(stream), "A");
    EXPECT_EQ(stream.reads, 1);
    EXPECT_EQ(*lines.readLine(stream), "B");
    EXPECT_EQ(*lines.readLine(stream), "C");
    EXPECT_EQ(stream.reads, 1);
    auto failed = lines.readLine(stream);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "Connection reset by peer");
}

TEST(LineBuffer, AFailureAfterAPartialLineKeepsItsOwnText) {
    ScriptedStream stream({"A\r\nB"}, "Connection reset by peer");
    auto lines = createLineBuffer();
    EXPECT_EQ(*lines.readLine(stream), "A");
    EXPECT_EQ(*lines.readLine(stream), "B");
    auto failed = lines.readLine(stream);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "Connection reset by peer");
}

}  // namespace
}  // namespace tw::link
