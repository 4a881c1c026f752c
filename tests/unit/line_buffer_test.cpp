/*
 * Tests how LineBuffer cuts a byte stream into CRLF lines when reads split the text at awkward
 * places. A ScriptedStream serves the chunks, at most one buffer's worth per read, then fails with
 * "EOF" or a given text, and counts its reads. The tests pull lines with readLine until that
 * failure, and check the text, the arrival time of the last line, the number of reads and the
 * limit on a line's length.
 */
#include "link/LineBuffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "ScriptedStream.h"

namespace tw::link {
namespace {

using testing::ScriptedStream;

// Every line until the stream fails, then the failure's text.
std::vector<std::string> drain(ScriptedStream& stream, LineBuffer& lines) {
    std::vector<std::string> got;
    // The loop ends only when the stream fails. The angle brackets keep a failure apart from a
    // line that happens to read the same.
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
    // Each chunk arrives in a read of its own, or in several if it is larger than the buffer.
    std::vector<std::string> chunks;
    // What drain must return, so the last entry is the failure.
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

// Text without a CRLF is treated by how it came. A short read with no line end at all is handed
// out as it is, as with "Welcome to ". A tail after a line end waits, so "12" and "0" join to
// "120". A full buffer waits too, since more is likely to follow. A final CR waits for its
// possible LF, and if "def" comes instead, the CR stays in the line as data.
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
    // The whole burst is one chunk, so the buffer's size alone decides where reads cut it, often
    // in the middle of a line.
    ScriptedStream stream({burst});
    auto lines = createLineBuffer();
    EXPECT_EQ(drain(stream, lines), expected);
    // The division rounds up: 61890 bytes take 61 reads of up to 1024 bytes, and one more read
    // meets the end. A higher count would mean reads that did not use the whole buffer.
    EXPECT_EQ(stream.reads, static_cast<int>((burst.size() + 1023) / 1024) + 1);
}

TEST(LineBuffer, QueuedLinesNeedNoReadAndOutliveTheClose) {
    // One read brings all three lines. B and C must come from the queue, and the fourth call is
    // the first to touch the stream again and meet its failure.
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

// A line is as old as the read that completed it: a line cut by a read is as late as its end,
// and lines queued by one read keep its time however much later they are handed out.
TEST(LineBuffer, EachLineCarriesTheArrivalOfTheReadThatCompletedIt) {
    const TimePoint t0{};
    const auto first = t0 + std::chrono::milliseconds(1);
    const auto second = t0 + std::chrono::milliseconds(2);
    const auto third = t0 + std::chrono::milliseconds(3);
    ScriptedStream stream(std::vector<std::pair<std::string, TimePoint>>{
        {"5\r\n12", first}, {"0\r\n5\r\n60\r\n", second}, {"5\r\n9", third}});
    auto lines = createLineBuffer();
    // "120" began in the first read but ended in the second, so it carries the second's time. The
    // final "9" has no line end and is released by the stream's failure, yet it keeps the time of
    // the read that brought it.
    const std::pair<const char*, TimePoint> expected[] = {
        {"5", first}, {"120", second}, {"5", second}, {"60", second}, {"5", third}, {"9", third}};
    for (const auto& [text, arrival] : expected) {
        EXPECT_EQ(*lines.readLine(stream), text);
        // Ask right after each readLine, as the value belongs to the last line handed out.
        EXPECT_EQ(lines.arrivalOfLastLine(), arrival) << text;
    }
}

TEST(LineBuffer, AStreamThatCannotTellGivesNoArrival) {
    ScriptedStream stream({"A\r\nB"});
    auto lines = createLineBuffer();
    EXPECT_EQ(*lines.readLine(stream), "A");
    EXPECT_EQ(lines.arrivalOfLastLine(), std::nullopt);
    EXPECT_EQ(*lines.readLine(stream), "B");
    EXPECT_EQ(lines.arrivalOfLastLine(), std::nullopt);
}

TEST(LineBuffer, AFailureAfterAPartialLineKeepsItsOwnText) {
    ScriptedStream stream({"A\r\nB"}, "Connection reset by peer");
    auto lines = createLineBuffer();
    EXPECT_EQ(*lines.readLine(stream), "A");
    // B has no line end, so this call reads on and meets the failure. It still returns B, and the
    // error must wait for the next call with its text unchanged.
    EXPECT_EQ(*lines.readLine(stream), "B");
    auto failed = lines.readLine(stream);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "Connection reset by peer");
}

// Uses the same case type as LineFraming, with lines at and beyond LineBuffer::maxLineBytes.
class OverlongLine : public ::testing::TestWithParam<FramingCase> {};

// The server's bytes in reads of a full buffer each, as a fast sender delivers them.
TEST_P(OverlongLine, EndsTheStreamOnceALineOutgrowsTheBoundAndHoldsNoMore) {
    ScriptedStream stream(GetParam().chunks);
    auto lines = createLineBuffer();
    // The read limit below leaves three reads over the whole buffers in a line of the greatest
    // length. CrAtTheBoundMayStartTheLineEnd uses them all: one for the bytes up to the CR, one
    // for the second chunk and one for the end. Reading the endless case to its end would take
    // about eight times as many.
    EXPECT_EQ(drain(stream, lines), GetParam().lines);
    // The stream is not read to its end: the failure comes as soon as the bound is passed.
    EXPECT_LE(static_cast<std::size_t>(stream.reads),
              LineBuffer::maxLineBytes / LineBuffer::bufferSize + 3);
}

// The longest line that still passes; one more byte of data makes it fail, even if its line end
// has already come. A CR just past the bound is not yet data, because an LF may follow.
const std::string atBound(LineBuffer::maxLineBytes, 'x');
const std::string overlong = "<" + std::string(LineBuffer::overlongText) + ">";

INSTANTIATE_TEST_SUITE_P(
    Lines, OverlongLine,
    ::testing::Values(
        FramingCase{"LineAtTheBoundPasses", {atBound + "\r\nB\r\n"}, {atBound, "B", "<EOF>"}},
        FramingCase{
            "CrAtTheBoundMayStartTheLineEnd", {atBound + "\r", "\nB\r\n"}, {atBound, "B", "<EOF>"}},
        FramingCase{"OneByteMoreWithItsLineEndFails", {atBound + "y\r\nB\r\n"}, {overlong}},
        FramingCase{"EndlessLineFailsAtTheBound",
                    {std::string(8 * LineBuffer::maxLineBytes, 'z')},
                    {overlong}},
        FramingCase{"LinesBeforeItAreHandedOutFirst",
                    {"A\r\nB\r\n" + std::string(2 * LineBuffer::maxLineBytes, 'z')},
                    {"A", "B", overlong}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(LineBuffer, AnOverlongLineKeepsFailingWithoutReadingOn) {
    // A valid line "A" follows the overlong one. It must never be handed out: the failure is
    // final, and the buffer does not look for the next line end to go on from.
    ScriptedStream stream({std::string(LineBuffer::maxLineBytes + 1, 'z') + "\r\nA\r\n"});
    auto lines = createLineBuffer();
    for (int call = 0; call < 2; ++call) {
        auto failed = lines.readLine(stream);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().text, LineBuffer::overlongText);
    }
    // Taken after two failures, so the third call shows that the error is repeated without
    // touching the stream.
    const int readsAtFailure = stream.reads;
    EXPECT_FALSE(lines.readLine(stream));
    EXPECT_EQ(stream.reads, readsAtFailure);
}

}  // namespace
}  // namespace tw::link
