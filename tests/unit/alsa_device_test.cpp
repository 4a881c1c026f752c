// The sound device: how it is chosen, with the system's devices replaced by a scripted opener,
// and how its writes tell a device that plays on from one that is lost, over scripted calls.
#include "device/AlsaDevice.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "FakeClock.h"

namespace tw::device {
namespace {

using namespace std::chrono_literals;

// Every candidate reports that another program holds it, or what `refusals` gives for it, but
// those in `opening`, which open as ALSA's "null" device; each attempt is recorded with its mode.
struct ScriptedOpener {
    std::set<std::string> opening;
    std::map<std::string, int> refusals;
    std::vector<std::pair<std::string, int>> attempts;

    AlsaDevice::Opener opener() {
        return [this](snd_pcm_t** pcm, const std::string& name, int mode) {
            attempts.emplace_back(name, mode);
            if (opening.count(name) == 0) {
                const auto refusal = refusals.find(name);
                return refusal == refusals.end() ? -EBUSY : refusal->second;
            }
            return AlsaDevice::openSystemPcm(pcm, "null", mode);
        };
    }

    bool everyAttemptNonBlocking() const {
        for (const auto& [name, mode] : attempts) {
            if ((mode & SND_PCM_NONBLOCK) == 0) {
                return false;
            }
        }
        return !attempts.empty();
    }
};

TEST(AlsaDevice, SkipsABusyDeviceAtOnceAndTakesTheNext) {
    SteadyClock clock;
    ScriptedOpener script{{"plug:default"}, {}, {}};
    auto device = AlsaDevice::open(44100, 2048, clock, DeviceSearch::everyDevice, script.opener());
    ASSERT_TRUE(device) << device.error().text;
    EXPECT_EQ((*device)->name(), "plug:default");
    ASSERT_EQ(script.attempts.size(), 2U);
    EXPECT_EQ(script.attempts[0].first, "default");
    EXPECT_TRUE(script.everyAttemptNonBlocking());
    // The stream starts once the whole buffer is written.
    EXPECT_EQ((*device)->primeFrames(), (*device)->bufferFrames());
}

TEST(AlsaDevice, TriesDefaultAloneWhenAskedTo) {
    SteadyClock clock;
    ScriptedOpener script;
    ASSERT_FALSE(AlsaDevice::open(44100, 2048, clock, DeviceSearch::defaultOnly, script.opener()));
    ASSERT_EQ(script.attempts.size(), 1U);
    EXPECT_EQ(script.attempts[0].first, "default");
}

// When nothing opens, the user reads what "default" said and what to check; the other devices
// are counted by reason, never named one by one.
TEST(AlsaDevice, TellsWhatDefaultSaidAndCountsTheOthersWhenNoneOpens) {
    const std::string refused = snd_strerror(-ECONNREFUSED);
    const std::string busy = snd_strerror(-EBUSY);
    const std::string noServer =
        "no sound device could be opened. Is a sound server (PulseAudio "
        "or PipeWire) running? ALSA's default device said: " +
        refused;
    struct Case {
        const char* name;
        DeviceSearch search;
        std::map<std::string, int> refusals;
        std::string start;
        std::string end;
    };
    const std::vector<Case> cases = {
        {"default alone, no server",
         DeviceSearch::defaultOnly,
         {{"default", -ECONNREFUSED}},
         noServer,
         refused},
        {"default busy",
         DeviceSearch::defaultOnly,
         {},
         "no sound device could be opened. Another program holds the sound card: close it, or "
         "play through a sound server (PulseAudio or PipeWire). ALSA's default device said: " +
             busy,
         busy},
        {"every device, no server",
         DeviceSearch::everyDevice,
         {{"default", -ECONNREFUSED}, {"plug:default", -ECONNREFUSED}},
         noServer + "; the ",
         // Where the machine lists no other device (under emulation), plug:default alone.
         ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SteadyClock clock;
        ScriptedOpener script;
        script.refusals = c.refusals;
        auto device = AlsaDevice::open(44100, 2048, clock, c.search, script.opener());
        ASSERT_FALSE(device);
        const std::string& text = device.error().text;
        EXPECT_EQ(text.rfind(c.start, 0), 0U) << text;
        EXPECT_TRUE(text.size() >= c.end.size() &&
                    text.compare(text.size() - c.end.size(), c.end.size(), c.end) == 0)
            << text;
        for (std::size_t i = 1; i < script.attempts.size(); ++i) {
            EXPECT_EQ(text.find(script.attempts[i].first), std::string::npos) << text;
        }
        if (c.search == DeviceSearch::everyDevice) {
            // plug:default refused the connection too; every listed device, if any, was busy.
            const std::size_t others = script.attempts.size() - 1;
            const std::string counted =
                others == 1
                    ? "the other device tried failed too (1 said " + refused + ")"
                    : "the " + std::to_string(others) + " other devices tried failed too (1 said " +
                          refused + ", " + std::to_string(others - 1) + " said " + busy + ")";
            EXPECT_NE(text.find(counted), std::string::npos) << text;
        }
        EXPECT_TRUE(script.everyAttemptNonBlocking());
    }
}

// Calls that answer from a script, oldest first; a write past the script takes every frame, a
// wait past it finds room. A wait that times out lets its whole time pass on the clock, as a
// device that never wakes its poll would.
struct ScriptedCalls final : PcmCalls {
    explicit ScriptedCalls(testing::FakeClock& time) : clock(time) {}

    testing::FakeClock& clock;
    std::deque<long> writes;
    std::deque<int> waits;
    std::deque<int> prepares;
    std::deque<int> resumes;
    std::deque<long> avails;
    int calls = 0;
    // Where the stream is; one that is prepared runs once started.
    PcmState current = PcmState::running;
    // What a prepared stream takes in all before it is started (none: no limit): a plugin that
    // keeps its room short of the start threshold.
    std::optional<long> preparedRoom;
    long heldPrepared = 0;
    int starts = 0;
    // Until then the device takes nothing, and its poll wakes no earlier.
    TimePoint heldUntil{};
    // A poll that wakes at once and finds no room (and the rests taken instead of it).
    bool wakesForNothing = false;
    int pauses = 0;

    static int next(std::deque<int>& script, int otherwise) {
        if (script.empty()) {
            return otherwise;
        }
        const int answer = script.front();
        script.pop_front();
        return answer;
    }

    long writei(const float* /*samples*/, unsigned long frames) override {
        ++calls;
        if (clock.now() < heldUntil || wakesForNothing || calls > 10000) {
            return calls > 10000 ? -EIO : -EAGAIN;
        }
        if (current == PcmState::prepared && preparedRoom) {
            const long taken = std::min(static_cast<long>(frames), *preparedRoom - heldPrepared);
            heldPrepared += taken;
            return taken > 0 ? taken : -EAGAIN;
        }
        if (writes.empty()) {
            return static_cast<long>(frames);
        }
        const long answer = writes.front();
        writes.pop_front();
        return answer;
    }
    int wait(int timeoutMs) override {
        ++calls;
        if (wakesForNothing) {
            return 1;
        }
        if (current == PcmState::prepared && preparedRoom && heldPrepared == *preparedRoom) {
            // Full, and nothing will make room before it is started.
            clock.advance(std::chrono::milliseconds(timeoutMs));
            return 0;
        }
        if (clock.now() < heldUntil) {
            const TimePoint woken =
                std::min(heldUntil, clock.now() + std::chrono::milliseconds(timeoutMs));
            clock.advance(woken - clock.now());
            return woken == heldUntil ? 1 : 0;
        }
        const int answer = next(waits, 1);
        if (answer == 0) {
            clock.advance(std::chrono::milliseconds(timeoutMs));
        }
        return answer;
    }
    long avail() override {
        if (avails.empty()) {
            return 0;
        }
        const long answer = avails.front();
        avails.pop_front();
        return answer;
    }
    int prepare() override { return next(prepares, 0); }
    int resume() override { return next(resumes, 0); }
    int drop() override { return 0; }
    int start() override {
        ++starts;
        current = PcmState::running;
        return 0;
    }
    PcmState state() override { return current; }
    void pause(int timeoutMs) override {
        ++pauses;
        clock.advance(std::chrono::milliseconds(timeoutMs));
    }
    std::optional<PcmDevice::Status> status() override { return std::nullopt; }
};

struct WriteCase {
    const char* name;
    std::vector<long> writes;
    std::vector<int> waits;
    std::vector<int> prepares;
    std::vector<int> resumes;
    // The loss expected (its errno), or 1 for none.
    int lostWith;
    unsigned underruns;
};

void PrintTo(const WriteCase& row, std::ostream* out) {
    *out << row.name;
}

class AlsaDeviceWrite : public ::testing::TestWithParam<WriteCase> {};

constexpr Geometry geometry{44100, 2048, 1024, 2048};
constexpr int none = 1;

TEST_P(AlsaDeviceWrite, TellsAStreamThatPlaysOnFromALostOne) {
    const WriteCase& row = GetParam();
    // No thread sleeps on this clock: the waits that time out move it themselves.
    testing::FakeClock clock(0);
    auto calls = std::make_unique<ScriptedCalls>(clock);
    calls->writes.assign(row.writes.begin(), row.writes.end());
    calls->waits.assign(row.waits.begin(), row.waits.end());
    calls->prepares.assign(row.prepares.begin(), row.prepares.end());
    calls->resumes.assign(row.resumes.begin(), row.resumes.end());
    const ScriptedCalls& script = *calls;
    AlsaDevice device("default", std::move(calls), geometry, clock);
    const std::vector<float> period(geometry.periodFrames * outputChannels);

    const auto written = device.write(period);
    if (row.lostWith == none) {
        ASSERT_TRUE(written) << describe(written.error());
        EXPECT_EQ(written->underruns, row.underruns);
    } else {
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().error, row.lostWith) << describe(written.error());
    }
    EXPECT_LT(script.calls, 100) << "the write asked again and again";
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, AlsaDeviceWrite,
    ::testing::Values(
        WriteCase{"TakesThePeriodInPieces", {300, -EAGAIN, 724}, {}, {}, {}, none, 0},
        WriteCase{"AnUnderrunRestartsTheStream", {-EPIPE, 1024}, {}, {}, {}, none, 1},
        WriteCase{"ASuspendedStreamResumes", {-ESTRPIPE, 1024}, {}, {}, {}, none, 1},
        WriteCase{
            "OneThatCannotResumeYetStartsAgain", {-ESTRPIPE, 1024}, {}, {}, {-EAGAIN}, none, 1},
        WriteCase{"AnInterruptedWriteGoesOn", {-EINTR, 1024}, {}, {}, {}, none, 0},
        // A stream that ran dry restarts, however often in a row, as long as it plays then.
        WriteCase{"ThreeRestartsInARowThatPlayAreNoLoss",
                  {-EPIPE, -EPIPE, -EPIPE, 1024},
                  {},
                  {},
                  {},
                  none,
                  3},
        WriteCase{
            "ADeviceWithoutRoomIsWaitedFor", {-EAGAIN, -EAGAIN, 1024}, {1, 1}, {}, {}, none, 0},
        // The pulse plugin with its server gone: its restart fails too.
        WriteCase{"ARestartThatFailsLosesIt", {-EPIPE}, {}, {-EIO}, {}, -EIO, 0},
        // PipeWire's own plugin with its server gone: the restart says yes, the stream fails on.
        WriteCase{"ARestartThatChangesNothingLosesIt",
                  {-EPIPE, -EPIPE, -EPIPE, -EPIPE, -EPIPE},
                  {},
                  {},
                  {},
                  -EPIPE,
                  0},
        WriteCase{"AWaitThatSeesTheStreamGoneLosesIt", {-EAGAIN}, {-ENODEV}, {}, {}, -ENODEV, 0},
        WriteCase{"AnInputOutputErrorLosesIt", {-EIO}, {}, {}, {}, -EIO, 0},
        WriteCase{"ABadStateLosesIt", {-EBADFD}, {}, {}, {}, -EBADFD, 0},
        WriteCase{"AShutDownLosesIt", {-ESHUTDOWN}, {}, {}, {}, -ESHUTDOWN, 0},
        // A plugin whose poll is never woken: the write gives up after its bound.
        WriteCase{"AWriteThatNeverReturnsLosesIt",
                  std::vector<long>(100, -EAGAIN),
                  std::vector<int>(100, 0),
                  {},
                  {},
                  DeviceLoss::stalled,
                  0}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(AlsaDeviceWriteBound, IsTheBufferAndAMarginOnceTheStreamPlays) {
    testing::FakeClock clock(0);
    auto calls = std::make_unique<ScriptedCalls>(clock);
    ScriptedCalls& script = *calls;
    AlsaDevice device("default", std::move(calls), geometry, clock);
    const std::vector<float> period(geometry.periodFrames * outputChannels);
    // Its prime and a period past it.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(device.write(period));
    }
    script.writes.assign(100, -EAGAIN);
    script.waits.assign(100, 0);
    const auto before = clock.now();
    ASSERT_FALSE(device.write(period));
    const auto waited = clock.now() - before;
    EXPECT_GE(waited, 46ms + AlsaDevice::stallMargin);
    EXPECT_LT(waited, 48ms + AlsaDevice::stallMargin);
}

// How long a stream may take nothing before it is lost: long for one just started, whose sound
// server may come round to it late; a buffer and a margin for one that plays.
struct HoldCase {
    const char* name;
    // Periods the stream took before the write that is held.
    int periodsBefore;
    std::chrono::milliseconds hold;
    bool lost;
};

void PrintTo(const HoldCase& row, std::ostream* out) {
    *out << row.name;
}

class AlsaDeviceHold : public ::testing::TestWithParam<HoldCase> {};

TEST_P(AlsaDeviceHold, LosesOnlyAStreamHeldPastItsBound) {
    const HoldCase& row = GetParam();
    testing::FakeClock clock(0);
    auto calls = std::make_unique<ScriptedCalls>(clock);
    ScriptedCalls& script = *calls;
    AlsaDevice device("default", std::move(calls), geometry, clock);
    const std::vector<float> period(geometry.periodFrames * outputChannels);
    for (int i = 0; i < row.periodsBefore; ++i) {
        ASSERT_TRUE(device.write(period));
    }
    script.heldUntil = clock.now() + row.hold;
    const auto written = device.write(period);
    if (row.lost) {
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().error, DeviceLoss::stalled);
    } else {
        ASSERT_TRUE(written) << describe(written.error());
        EXPECT_GE(written->longestHold, row.hold - 1ms);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, AlsaDeviceHold,
    ::testing::Values(
        // PulseAudio's null sink with nobody asking it for low latency: up to 2 s.
        HoldCase{"ANewStreamHeldTwoSeconds", 0, 2000ms, false},
        HoldCase{"ANewStreamHeldPastTheStartHold", 0, AlsaDevice::startHold + 10ms, true},
        // A sound server frozen as the stream starts is noticed within seconds.
        HoldCase{"ANewStreamHeldFiveSeconds", 0, 5000ms, true},
        HoldCase{"AStreamAtItsPrimeHeldTwoSeconds", 2, 2000ms, false},
        // A graph of 4096 frames at 48 kHz updates the room once a cycle.
        HoldCase{"APlayingStreamWhoseRoomComesEvery85ms", 3, 85ms, false},
        // A busy machine that holds the sound server off.
        HoldCase{"APlayingStreamHeldOff150ms", 3, 150ms, false},
        // Several cycles of the longest graph a desktop runs.
        HoldCase{"APlayingStreamHeldOff400ms", 3, 400ms, false},
        // A frozen sound server is noticed within a second.
        HoldCase{"APlayingStreamHeldASecond", 3, 1000ms, true},
        HoldCase{"APlayingStreamHeldJustWithinItsBound", 3, 46ms + AlsaDevice::stallMargin - 10ms,
                 false},
        HoldCase{"APlayingStreamHeldPastItsBound", 3, 47ms + AlsaDevice::stallMargin + 10ms, true}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(AlsaDeviceStart, AFullStreamThatCannotReachItsThresholdIsStarted) {
    // The pulse plugin keeps a prepared stream's room a frame short of its buffer, which is the
    // start threshold: it never starts by itself.
    testing::FakeClock clock(0);
    auto calls = std::make_unique<ScriptedCalls>(clock);
    calls->current = PcmState::prepared;
    calls->preparedRoom = static_cast<long>(geometry.bufferFrames) - 1;
    const ScriptedCalls& script = *calls;
    AlsaDevice device("default", std::move(calls), geometry, clock);
    const std::vector<float> period(geometry.periodFrames * outputChannels);
    for (int i = 0; i < 3; ++i) {
        const auto written = device.write(period);
        ASSERT_TRUE(written) << describe(written.error());
    }
    EXPECT_EQ(script.starts, 1);
    EXPECT_EQ(clock.now(), TimePoint{}) << "waited for a start that never came";
}

TEST(AlsaDeviceStart, AStreamThatStartsByItselfIsLeftToIt) {
    testing::FakeClock clock(0);
    auto calls = std::make_unique<ScriptedCalls>(clock);
    const ScriptedCalls& script = *calls;
    AlsaDevice device("default", std::move(calls), geometry, clock);
    const std::vector<float> period(geometry.periodFrames * outputChannels);
    ASSERT_TRUE(device.write(period));
    EXPECT_EQ(script.starts, 0);
}

TEST(AlsaDeviceLoss, ADisconnectedStreamIsLostAtOnce) {
    testing::FakeClock clock(0);
    auto calls = std::make_unique<ScriptedCalls>(clock);
    calls->current = PcmState::disconnected;
    calls->writes = {-EAGAIN};
    AlsaDevice device("default", std::move(calls), geometry, clock);
    const std::vector<float> period(geometry.periodFrames * outputChannels);
    const auto written = device.write(period);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().error, -ENODEV);
    EXPECT_EQ(clock.now(), TimePoint{});
}

TEST(AlsaDeviceWake, TrustsThePollUntilItHasWokenForNothingFourTimesInARow) {
    // Each write that finds no room after the first is a wake of the poll for nothing: woken so
    // three times, the poll is trusted still; the fourth time, a period's rest stands in for it.
    struct Case {
        int refusals;
        unsigned fruitlessWakes;
        int pauses;
    };
    for (const Case& c : {Case{4, 3, 0}, Case{5, 4, 1}}) {
        SCOPED_TRACE(std::to_string(c.refusals) + " writes without room");
        testing::FakeClock clock(0);
        auto calls = std::make_unique<ScriptedCalls>(clock);
        calls->writes.assign(static_cast<std::size_t>(c.refusals), -EAGAIN);
        calls->writes.push_back(1024);
        const ScriptedCalls& script = *calls;
        AlsaDevice device("default", std::move(calls), geometry, clock);
        const std::vector<float> period(geometry.periodFrames * outputChannels);
        const auto written = device.write(period);
        ASSERT_TRUE(written);
        EXPECT_EQ(written->fruitlessWakes, c.fruitlessWakes);
        EXPECT_EQ(script.pauses, c.pauses);
    }
}

TEST(AlsaDeviceWake, APollThatWakesForNothingIsNotSpunOn) {
    testing::FakeClock clock(0);
    auto calls = std::make_unique<ScriptedCalls>(clock);
    calls->wakesForNothing = true;
    const ScriptedCalls& script = *calls;
    AlsaDevice device("default", std::move(calls), geometry, clock);
    const std::vector<float> period(geometry.periodFrames * outputChannels);
    const auto written = device.write(period);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().error, DeviceLoss::stalled) << "it spun until the script gave up";
    // A period's rest between tries: some 24 ms each.
    EXPECT_GT(script.pauses, 0);
    EXPECT_LT(script.calls, 3 * static_cast<int>(AlsaDevice::startHold / 24ms) + 20);
}

TEST(AlsaDeviceWriteTakes, SaysTheMostTheDeviceTookInOneGo) {
    // PipeWire's own plugin at a graph period of 2048 frames (1882 of ours): woken once a cycle,
    // it has taken a whole cycle's worth from a buffer of two periods of 1024.
    testing::FakeClock clock(0);
    auto calls = std::make_unique<ScriptedCalls>(clock);
    calls->writes = {-EAGAIN, 500, -EAGAIN, 524};
    calls->avails = {100, 1982, 0, 400};
    AlsaDevice device("default", std::move(calls), geometry, clock);
    const std::vector<float> period(geometry.periodFrames * outputChannels);
    const auto written = device.write(period);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->mostTakenAtOnce, 1882U);
}

TEST(AlsaDeviceRest, AFailedRestartFromRestLosesIt) {
    testing::FakeClock clock(0);
    auto calls = std::make_unique<ScriptedCalls>(clock);
    calls->prepares = {-EIO};
    AlsaDevice device("default", std::move(calls), geometry, clock);
    ASSERT_TRUE(device.rest());
    const auto woken = device.wake();
    ASSERT_FALSE(woken);
    EXPECT_EQ(describe(woken.error()), snd_strerror(-EIO));
}

}  // namespace
}  // namespace tw::device
