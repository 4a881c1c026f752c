// The mixing output and its players against a scripted device, clock and sources.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <vector>

#include "core/PcmSource.h"
#include "device/PcmDevice.h"
#include "output/MixingOutput.h"
#include "output/OutputPlayer.h"

namespace tw::output {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;
using device::DeviceLoss;
using device::outputChannels;
using device::PcmDevice;

constexpr unsigned rate = 44100;
constexpr PcmFormat format{rate, 2};
constexpr std::size_t bytesPerFrame = format.bytesPerFrame();
// Only guards against a hang when the code under test is broken; no timing is proven by it.
constexpr auto hangGuard = 5s;

// PCM frames as 16-bit left/right pairs, served in reads of any size; can fail its reads.
class FakeSource final : public PcmSource {
  public:
    explicit FakeSource(std::vector<std::int16_t> samples) : samples_(std::move(samples)) {}

    Result<std::size_t> read(std::span<std::byte> into) override {
        std::lock_guard lock(mutex_);
        ++reads_;
        if (readError_) {
            return fail(*readError_);
        }
        const std::size_t bytes = samples_.size() * 2;
        const std::size_t count = std::min(into.size(), bytes - position_);
        std::memcpy(into.data(), reinterpret_cast<const std::byte*>(samples_.data()) + position_,
                    count);
        position_ += count;
        if (count == 0) {
            ++ends_;
            changed_.notify_all();
        }
        return count;
    }

    Result<void> rewind() override {
        std::lock_guard lock(mutex_);
        position_ = 0;
        ++rewinds_;
        return {};
    }

    void failReadsWith(std::string text) {
        std::lock_guard lock(mutex_);
        readError_ = std::move(text);
    }

    std::size_t position() const {
        std::lock_guard lock(mutex_);
        return position_;
    }

    // What the source has been asked for: each read and rewind costs the decoder work.
    std::pair<int, int> readsAndRewinds() const {
        std::lock_guard lock(mutex_);
        return {reads_, rewinds_};
    }

    // True once the source has been read to its end `count` times.
    bool waitForEnd(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, hangGuard, [&] { return ends_ >= count; });
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::int16_t> samples_;
    std::size_t position_ = 0;
    int ends_ = 0;
    int reads_ = 0;
    int rewinds_ = 0;
    std::optional<std::string> readError_;
};

// `frames` stereo frames whose left sample is `left(i)` and right sample `right`.
std::vector<std::int16_t> frames(std::size_t count, std::int16_t left, std::int16_t right) {
    std::vector<std::int16_t> samples;
    for (std::size_t i = 0; i < count; ++i) {
        samples.push_back(left);
        samples.push_back(right);
    }
    return samples;
}

// Frames whose left sample is the frame's number, so a period shows where in the sound it is.
std::vector<std::int16_t> numberedFrames(std::size_t count) {
    std::vector<std::int16_t> samples;
    for (std::size_t i = 0; i < count; ++i) {
        samples.push_back(static_cast<std::int16_t>(i));
        samples.push_back(0);
    }
    return samples;
}

float leftOf(const std::vector<float>& period, std::size_t frame) {
    return period[frame * outputChannels];
}

std::size_t firstSoundingFrame(const std::vector<float>& period) {
    for (std::size_t frame = 0; frame < period.size() / outputChannels; ++frame) {
        if (leftOf(period, frame) != 0.0F) {
            return frame;
        }
    }
    return period.size() / outputChannels;
}

// What the test tells the device the output owns, and what the device saw. Each write is held
// until the test releases it, and the clock moves on by the frames the device has taken, as a
// real device's pace would move it.
struct DeviceScript {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<float>> periods;
    std::size_t released = 0;
    bool releasedAll = false;
    long delay = 0;
    std::size_t periodFrames = 1024;
    std::size_t bufferFrames = 2048;
    TimePoint start = TimePoint{} + 1h;
    std::size_t framesTaken = 0;
    bool resting = false;
    int rests = 0;
    // The next write runs dry, and the stream queues this much after it.
    std::optional<long> underrunQueueing;
    // The device holds the next write this long with nothing taken (a sound server that comes
    // round to the stream late): the time moves on meanwhile.
    std::optional<std::chrono::nanoseconds> holdNext;

    TimePoint now() {
        std::lock_guard lock(mutex);
        return start + nanosFor(static_cast<double>(framesTaken));
    }

    static std::chrono::nanoseconds nanosFor(double frameCount) {
        return std::chrono::nanoseconds(std::llround(frameCount * 1e9 / rate));
    }

    // The `n`th period written (from 1), once the mixer has written it.
    std::optional<std::vector<float>> period(std::size_t n) {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, hangGuard, [&] { return periods.size() >= n; })) {
            return std::nullopt;
        }
        return periods[n - 1];
    }

    // True once `holds` is true of the script, checked with the script locked.
    template <class Predicate>
    bool waitFor(Predicate holds) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, hangGuard, holds);
    }

    void release() {
        std::lock_guard lock(mutex);
        ++released;
        changed.notify_all();
    }

    void releaseAll() {
        std::lock_guard lock(mutex);
        releasedAll = true;
        changed.notify_all();
    }
};

// The time of the script's device: it moves on only as the device takes frames. The output only
// reads it; it never sleeps on it.
class DeviceTime final : public Clock {
  public:
    explicit DeviceTime(std::shared_ptr<DeviceScript> script) : script_(std::move(script)) {}
    TimePoint now() const override { return script_->now(); }
    void sleepUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                    TimePoint /*deadline*/) override {
        wake.wait(lock);
    }
    void sleep(std::unique_lock<std::mutex>& lock, std::condition_variable& wake) override {
        wake.wait(lock);
    }
    void wake(std::condition_variable& wake) override { wake.notify_all(); }
    // Only the untimed sleeps of idle threads come here: no loss is scripted, so nothing sleeps
    // until a moment of this time.
    void sleepOn(const std::atomic<std::uint32_t>& word, std::uint32_t seen,
                 TimePoint /*deadline*/) override {
        futex::wait(word, seen, TimePoint::max());
    }
    void wakeAll(const std::atomic<std::uint32_t>& word) override { futex::wakeAll(word); }

  private:
    std::shared_ptr<DeviceScript> script_;
};

class FakeDevice final : public PcmDevice {
  public:
    explicit FakeDevice(std::shared_ptr<DeviceScript> script) : script_(std::move(script)) {}

    Result<Written, DeviceLoss> write(std::span<const float> samples) override {
        std::unique_lock lock(script_->mutex);
        script_->periods.emplace_back(samples.begin(), samples.end());
        const std::size_t index = script_->periods.size();
        script_->changed.notify_all();
        script_->changed.wait(lock,
                              [&] { return script_->releasedAll || index <= script_->released; });
        script_->framesTaken += samples.size() / outputChannels;
        Written written;
        if (script_->underrunQueueing) {
            // The stream ran dry and started again, queueing so many frames from now on.
            written.underruns = 1;
            script_->delay = *std::exchange(script_->underrunQueueing, std::nullopt);
        }
        if (script_->holdNext) {
            written.longestHold = *std::exchange(script_->holdNext, std::nullopt);
            script_->start += written.longestHold;
        }
        return written;
    }

    std::optional<Status> status() override {
        std::lock_guard lock(script_->mutex);
        Status status;
        status.at =
            script_->start + DeviceScript::nanosFor(static_cast<double>(script_->framesTaken));
        status.delayFrames = script_->delay;
        status.running = true;
        return status;
    }

    Result<void, DeviceLoss> rest() override {
        std::lock_guard lock(script_->mutex);
        script_->resting = true;
        ++script_->rests;
        script_->changed.notify_all();
        return {};
    }

    Result<void, DeviceLoss> wake() override {
        std::lock_guard lock(script_->mutex);
        script_->resting = false;
        script_->changed.notify_all();
        return {};
    }

    std::size_t periodFrames() const override { return script_->periodFrames; }
    std::size_t bufferFrames() const override { return script_->bufferFrames; }
    std::size_t primeFrames() const override { return script_->bufferFrames; }
    unsigned rate() const override { return output::rate; }
    const std::string& name() const override { return name_; }

  private:
    std::shared_ptr<DeviceScript> script_;
    std::string name_ = "scripted";
};

// Nothing is lost in these cases: a word of loss would be a fault.
struct SilentEvents final : DeviceEvents {
    void soundLost(const std::string& why) override { ADD_FAILURE() << "sound lost: " << why; }
    void soundBack(const std::string& /*device*/) override {}
};

class MixingOutputTest : public ::testing::Test {
  protected:
    // Returns once the first period (mixed before any player exists) is in the device.
    void start() {
        output = std::make_unique<MixingOutput>(
            std::make_unique<FakeDevice>(script), script->bufferFrames,
            [](std::size_t, device::DeviceSearch) -> Result<std::unique_ptr<PcmDevice>> {
                return fail("no other device");
            },
            format, time, threads, events);
        ASSERT_TRUE(script->period(1));
    }

    void TearDown() override {
        script->releaseAll();
        output.reset();
    }

    // Lets the mixer write every period before the `next`th (from 2 on), each seen in the
    // device; the mixer then waits in the write of the one before it.
    void releaseUntil(std::size_t next) {
        for (std::size_t n = 2; n < next; ++n) {
            script->release();
            ASSERT_TRUE(script->period(n));
        }
    }

    // The device holds the next write for its buffer's length and `pastTheBuffer` more.
    void holdNextWrite(std::chrono::nanoseconds pastTheBuffer) {
        const std::lock_guard lock(script->mutex);
        script->holdNext =
            DeviceScript::nanosFor(static_cast<double>(script->bufferFrames)) + pastTheBuffer;
    }

    // The moment at which the device plays the frame `frames` after the first frame of the
    // second period, given the script's delay and start.
    TimePoint startFor(double framesIntoSecondPeriod) const {
        const double heard = static_cast<double>(script->periodFrames) +
                             static_cast<double>(script->delay) + framesIntoSecondPeriod;
        return script->start + DeviceScript::nanosFor(heard);
    }

    std::shared_ptr<DeviceScript> script = std::make_shared<DeviceScript>();
    DeviceTime time{script};
    SystemThreads threads;
    SilentEvents events;
    std::unique_ptr<MixingOutput> output;
};

TEST_F(MixingOutputTest, IsWarmOnceItsStreamHasPlayedItsFirstStretch) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::size_t warmFrames = rate * MixingOutput::warmUp.count() / 1000;
    const std::size_t coldWrites = (warmFrames - 1) / script->periodFrames;
    for (std::size_t n = 1; n <= coldWrites; ++n) {
        script->release();
    }
    // Each period in the device means the write before it was counted.
    ASSERT_TRUE(script->period(coldWrites + 1));
    EXPECT_FALSE(output->warmedUp()) << coldWrites * script->periodFrames << " frames played";
    script->release();
    ASSERT_TRUE(script->period(coldWrites + 2));
    EXPECT_TRUE(output->warmedUp());
    // Returns at once, whatever its deadline.
    output->awaitWarm(TimePoint::max());
}

TEST_F(MixingOutputTest, ConvertsSamplesAndSumsPlayersAtFullVolume) {
    FakeSource loud(frames(2, 16384, -32768));
    FakeSource soft(frames(1, 8192, 1));
    ASSERT_NO_FATAL_FAILURE(start());
    auto first = output->createPlayer(loud);
    auto second = output->createPlayer(soft);
    ASSERT_TRUE(loud.waitForEnd(1));
    ASSERT_TRUE(soft.waitForEnd(1));
    first->play(TimePoint{});
    second->play(TimePoint{});
    script->release();

    const auto period = script->period(2);
    ASSERT_TRUE(period);
    EXPECT_EQ((*period)[0], 0.75F);
    EXPECT_EQ((*period)[1], -0.999969482421875F);
    EXPECT_EQ((*period)[2], 0.5F);
    EXPECT_EQ((*period)[3], -1.0F);
    EXPECT_EQ((*period)[4], 0.0F);
}

struct Placement {
    const char* name;
    long delay;
    double framesIntoSecondPeriod;
    std::size_t expectedPeriod;
    std::size_t expectedFrame;
};

void PrintTo(const Placement& placement, std::ostream* out) {
    *out << placement.name;
}

class StartPlacementTest : public MixingOutputTest,
                           public ::testing::WithParamInterface<Placement> {};

TEST_P(StartPlacementTest, StartsAtTheFrameItsMomentFallsOn) {
    const Placement& placement = GetParam();
    script->delay = placement.delay;
    FakeSource click(frames(100, 16384, 16384));
    ASSERT_NO_FATAL_FAILURE(start());
    auto player = output->createPlayer(click);
    ASSERT_TRUE(click.waitForEnd(1));
    player->play(startFor(placement.framesIntoSecondPeriod));
    for (std::size_t n = 2; n <= placement.expectedPeriod; ++n) {
        script->release();
        const auto period = script->period(n);
        ASSERT_TRUE(period);
        const std::size_t expected =
            n == placement.expectedPeriod ? placement.expectedFrame : script->periodFrames;
        EXPECT_EQ(firstSoundingFrame(*period), expected) << "period " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Moments, StartPlacementTest,
    ::testing::Values(Placement{"InsideTheNextPeriod", 0, 100.0, 2, 100},
                      Placement{"BehindAFullDeviceQueue", 1900, 700.4, 2, 700},
                      Placement{"RoundedToTheNearestFrame", 1500, 99.6, 2, 100},
                      Placement{"InALaterPeriod", 1900, 1024.0 + 10.0, 3, 10},
                      Placement{"AlreadyGoneStartsAtOnce", 1900, -3000.0, 2, 0}),
    [](const auto& moment) { return std::string(moment.param.name); });

// When the first frame of period `n` (from 1) is heard, with the script's delay and pace.
TimePoint heardAt(const DeviceScript& script, std::size_t n, std::size_t frame) {
    return script.start +
           DeviceScript::nanosFor(static_cast<double>((n - 1) * script.periodFrames + frame +
                                                      static_cast<std::size_t>(script.delay)));
}

struct HandOver {
    const char* name;
    // How much later than one lead before its moment the start is handed over.
    std::chrono::milliseconds late;
};

void PrintTo(const HandOver& handOver, std::ostream* out) {
    *out << handOver.name;
}

class HandOverTest : public MixingOutputTest, public ::testing::WithParamInterface<HandOver> {};

TEST_P(HandOverTest, AStartHandedOverOneLeadAheadIsHeardAtItsMoment) {
    // A sound server that queues far more than the device's own buffer.
    script->delay = 6000;
    FakeSource click(frames(100, 16384, 16384));
    ASSERT_NO_FATAL_FAILURE(start());
    auto player = output->createPlayer(click);
    ASSERT_TRUE(click.waitForEnd(1));
    // The lead covers what the device queues and the period a play may just have missed.
    const auto lead = output->lead();
    EXPECT_GE(lead, DeviceScript::nanosFor(6000.0 + 1024.0));
    EXPECT_LT(lead, DeviceScript::nanosFor(6000.0 + 1024.0) + 25ms);

    // Handed over just as a period went to the device, by a thread that may wake late.
    const TimePoint moment = script->now() + lead - GetParam().late;
    player->play(moment);
    for (std::size_t n = 2; n < 8; ++n) {
        script->release();
        const auto period = script->period(n);
        ASSERT_TRUE(period);
        const std::size_t first = firstSoundingFrame(*period);
        if (first < script->periodFrames) {
            const auto heard = heardAt(*script, n, first);
            EXPECT_LT(std::chrono::abs(heard - moment), DeviceScript::nanosFor(1.0));
            return;
        }
    }
    FAIL() << "the click was not mixed in the periods after its moment";
}

// A timer or a click task that wakes a few milliseconds late still hands its start over in time.
INSTANTIATE_TEST_SUITE_P(HandOvers, HandOverTest,
                         ::testing::Values(HandOver{"OnTime", 0ms},
                                           HandOver{"ByAThreadWokenEightMsLate", 8ms}));

TEST_F(MixingOutputTest, TheLeadGrowsWithWhatTheDeviceQueues) {
    script->delay = 4000;
    ASSERT_NO_FATAL_FAILURE(start());
    // The stream's first second, in which the output learns how its device reports.
    std::size_t n = 2;
    for (; n < 50; ++n) {
        script->release();
        ASSERT_TRUE(script->period(n));
    }
    const auto before = output->lead();
    // A sound server that starts queueing 100 ms more, and keeps to it.
    {
        std::lock_guard lock(script->mutex);
        script->delay = 4000 + 4410;
    }
    for (const std::size_t last = n + 20; n < last; ++n) {
        script->release();
        ASSERT_TRUE(script->period(n));
    }
    EXPECT_GE(output->lead(), before + 100ms);
}

TEST_F(MixingOutputTest, AnUnderrunTheDeviceReportsIsFollowedAtOnce) {
    script->delay = 1000;
    script->underrunQueueing = 3000;
    FakeSource click(frames(100, 16384, 16384));
    ASSERT_NO_FATAL_FAILURE(start());
    auto player = output->createPlayer(click);
    ASSERT_TRUE(click.waitForEnd(1));
    // After the underrun in writing the first period, the third is heard behind the new queue.
    const TimePoint moment = script->start + DeviceScript::nanosFor(2 * 1024.0 + 3000.0 + 100.0);
    player->play(moment);
    for (std::size_t n = 2; n <= 3; ++n) {
        script->release();
        const auto period = script->period(n);
        ASSERT_TRUE(period);
        EXPECT_EQ(firstSoundingFrame(*period), n == 3 ? 100U : script->periodFrames)
            << "period " << n;
    }
}

struct Hold {
    const char* name;
    // How much longer than the device's buffer lasts it held a write.
    std::chrono::milliseconds pastTheBuffer;
    bool heard;
};

void PrintTo(const Hold& hold, std::ostream* out) {
    *out << hold.name;
}

class HeldWriteTest : public MixingOutputTest, public ::testing::WithParamInterface<Hold> {};

TEST_P(HeldWriteTest, ASoundWhoseMomentPassedWhileTheDeviceHeldAWriteFarTooLongEndsUnheard) {
    FakeSource click(frames(100, 16384, 16384));
    ASSERT_NO_FATAL_FAILURE(start());
    auto player = output->createPlayer(click);
    ASSERT_TRUE(click.waitForEnd(1));
    // Past the stream's start, where the output knows when its frames are heard.
    const std::size_t n = 12;
    ASSERT_NO_FATAL_FAILURE(releaseUntil(n));
    // The mixer waits in the write of the last period; a sound whose moment has just gone comes.
    holdNextWrite(GetParam().pastTheBuffer);
    player->play(script->now() - 10ms);
    script->release();
    const auto next = script->period(n);
    ASSERT_TRUE(next);
    // A sound late by a short hold plays at once; one whose beat went by long ago is no beat.
    EXPECT_EQ(firstSoundingFrame(*next), GetParam().heard ? 0U : script->periodFrames);
    script->release();
    const auto after = script->period(n + 1);
    ASSERT_TRUE(after);
    EXPECT_EQ(firstSoundingFrame(*after), script->periodFrames);
}

INSTANTIATE_TEST_SUITE_P(Holds, HeldWriteTest,
                         ::testing::Values(Hold{"ShortPlaysLate", 150ms, true},
                                           Hold{"FarTooLongDrops", 250ms, false}),
                         [](const auto& hold) { return std::string(hold.param.name); });

struct AfterTheDrop {
    const char* name;
    // Periods mixed after the one that dropped the held-up sound, before a late one comes.
    std::size_t periodsLater;
    bool heard;
};

void PrintTo(const AfterTheDrop& after, std::ostream* out) {
    *out << after.name;
}

class AfterTheDropTest : public MixingOutputTest,
                         public ::testing::WithParamInterface<AfterTheDrop> {};

TEST_P(AfterTheDropTest, ABeatHandedOverLateJustAfterAHeldWriteIsDroppedTooButNotLater) {
    FakeSource click(frames(100, 16384, 16384));
    ASSERT_NO_FATAL_FAILURE(start());
    auto player = output->createPlayer(click);
    ASSERT_TRUE(click.waitForEnd(1));
    // Past the stream's first second, whose reports the clock only learns from: it follows the
    // stall's jump a few reports after it.
    std::size_t n = 50;
    ASSERT_NO_FATAL_FAILURE(releaseUntil(n));
    // A click waits through a write the device holds far too long, and is dropped after it.
    holdNextWrite(250ms);
    player->play(script->now() - 10ms);
    script->release();
    const auto dropped = script->period(n);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(firstSoundingFrame(*dropped), script->periodFrames);
    ASSERT_FALSE(player->isPlaying());
    for (std::size_t k = 1; k <= GetParam().periodsLater; ++k) {
        script->release();
        ASSERT_TRUE(script->period(n + k));
    }
    // The click loop, freed by the drop, hands over the beat that fell due meanwhile.
    ASSERT_TRUE(player->rewind());
    ASSERT_TRUE(click.waitForEnd(2));
    player->play(script->now() - 10ms);
    n += GetParam().periodsLater;
    script->release();
    const auto next = script->period(n + 1);
    ASSERT_TRUE(next);
    if (GetParam().heard) {
        EXPECT_EQ(firstSoundingFrame(*next), 0U);
        return;
    }
    // Not held back either, to be heard later still.
    for (std::size_t k = 1; k <= 8; ++k) {
        const auto later = script->period(n + k);
        ASSERT_TRUE(later);
        EXPECT_EQ(firstSoundingFrame(*later), script->periodFrames) << k << " periods on";
        script->release();
    }
    EXPECT_FALSE(player->isPlaying());
}

// Periods of 1024 frames, 23 ms each: late sounds are dropped for 200 ms of them after the drop.
INSTANTIATE_TEST_SUITE_P(Moments, AfterTheDropTest,
                         ::testing::Values(AfterTheDrop{"AtOnce", 0, false},
                                           AfterTheDrop{"AFewPeriodsOn", 6, false},
                                           AfterTheDrop{"AThirdOfASecondOnPlaysLate", 13, true}));

TEST_F(MixingOutputTest, RestsWhileNothingPlaysOrIsExpectedAndStreamsAgainWhenNeeded) {
    FakeSource click(frames(100, 16384, 16384));
    ASSERT_NO_FATAL_FAILURE(start());
    auto player = output->createPlayer(click);
    ASSERT_TRUE(click.waitForEnd(1));
    script->releaseAll();
    ASSERT_TRUE(script->waitFor([&] { return script->rests == 1; }));
    std::size_t written = 0;
    {
        std::lock_guard lock(script->mutex);
        written = script->periods.size();
        EXPECT_TRUE(script->resting);
    }
    EXPECT_GE(written * script->periodFrames, 2U * rate) << "rested before two silent seconds";
    EXPECT_LE(written * script->periodFrames, 2U * rate + 3U * script->periodFrames)
        << "streamed silence on for long after two silent seconds";

    // A player that starts wakes the device, and its sound is in the first period after.
    player->play(TimePoint{});
    ASSERT_TRUE(script->waitFor([&] { return script->periods.size() > written; }));
    const auto woken = script->period(written + 1);
    ASSERT_TRUE(woken);
    EXPECT_EQ(firstSoundingFrame(*woken), 0U);
    ASSERT_TRUE(script->waitFor([&] { return script->rests == 2; }));

    // Expected plays keep it streaming through silence, however long.
    output->expectPlays(true);
    ASSERT_TRUE(script->waitFor([&] {
        return !script->resting && script->framesTaken > written * script->periodFrames + 3 * rate;
    }));
    {
        std::lock_guard lock(script->mutex);
        EXPECT_EQ(script->rests, 2);
    }
    output->expectPlays(false);
    EXPECT_TRUE(script->waitFor([&] { return script->rests == 3; }));
}

TEST_F(MixingOutputTest, RefillsAPausedPlayerAfterItsRewind) {
    FakeSource click(numberedFrames(3000));
    ASSERT_NO_FATAL_FAILURE(start());
    auto player = output->createPlayer(click);
    ASSERT_TRUE(click.waitForEnd(1));
    ASSERT_TRUE(player->rewind());
    ASSERT_TRUE(click.waitForEnd(2));

    player->play(TimePoint{});
    script->release();
    const auto period = script->period(2);
    ASSERT_TRUE(period);
    EXPECT_EQ(leftOf(*period, 0), 0.0F);
    EXPECT_EQ(leftOf(*period, 1), 1.0F / 32768.0F);
    EXPECT_EQ(leftOf(*period, 1023), 1023.0F / 32768.0F);
}

// The player on its own, driven by the test in place of the output's threads.
class OutputPlayerTest : public ::testing::Test {
  protected:
    SteadyClock clock;
    std::shared_ptr<OutputSignals> signals = std::make_shared<OutputSignals>(clock);
    std::vector<std::byte> scratch = std::vector<std::byte>(16384);
    std::vector<float> period = std::vector<float>(1024 * outputChannels);

    void refillAll(OutputPlayer& player) {
        while (player.refill(scratch)) {
        }
    }

    void mixPeriod(OutputPlayer& player) {
        std::fill(period.begin(), period.end(), 0.0F);
        player.mixInto(period, TimePoint{} + 1h, OutputPlayer::Starts::placeLate, false);
    }
};

TEST_F(OutputPlayerTest, ReadsAheadHalfASecondAndNoMore) {
    FakeSource long_sound(numberedFrames(rate));
    OutputPlayer player(long_sound, format, signals);
    refillAll(player);
    EXPECT_EQ(long_sound.position(), 22050U * bytesPerFrame);

    player.play(TimePoint{});
    mixPeriod(player);
    refillAll(player);
    EXPECT_EQ(long_sound.position(), (22050U + 1024U) * bytesPerFrame);
}

TEST_F(OutputPlayerTest, PlaysUntilEveryFrameIsMixed) {
    FakeSource click(numberedFrames(1500));
    OutputPlayer player(click, format, signals);
    EXPECT_FALSE(player.isPlaying());
    refillAll(player);
    player.play(TimePoint{});
    mixPeriod(player);
    EXPECT_TRUE(player.isPlaying());
    mixPeriod(player);
    EXPECT_EQ(leftOf(period, 475), 1499.0F / 32768.0F);
    EXPECT_EQ(leftOf(period, 476), 0.0F);
    EXPECT_FALSE(player.isPlaying());

    player.play(TimePoint{});
    EXPECT_FALSE(player.isPlaying()) << "nothing left to play until rewound";
}

TEST_F(OutputPlayerTest, RewindWhilePlayingGoesOnFromTheStart) {
    FakeSource click(numberedFrames(3000));
    OutputPlayer player(click, format, signals);
    refillAll(player);
    player.play(TimePoint{});
    mixPeriod(player);
    ASSERT_EQ(leftOf(period, 1023), 1023.0F / 32768.0F);

    ASSERT_TRUE(player.rewind());
    refillAll(player);
    mixPeriod(player);
    EXPECT_TRUE(player.isPlaying());
    EXPECT_EQ(leftOf(period, 0), 0.0F);
    EXPECT_EQ(leftOf(period, 1), 1.0F / 32768.0F);
}

TEST_F(OutputPlayerTest, FailedReadClosesThePlayerAndCloseReportsIt) {
    FakeSource click(numberedFrames(3000));
    click.failReadsWith("bad frame");
    OutputPlayer player(click, format, signals);
    player.play(TimePoint{});
    refillAll(player);
    // Asserted, not expected: a player still playing would hold the wait below for ever.
    ASSERT_FALSE(player.isPlaying());
    player.waitUntilPlayedOut();
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto closed = player.close();
        ASSERT_FALSE(closed);
        EXPECT_EQ(closed.error().text, "bad frame");
    }
}

TEST_F(OutputPlayerTest, ClosedPlayerIgnoresPlay) {
    FakeSource click(numberedFrames(3000));
    OutputPlayer player(click, format, signals);
    refillAll(player);
    EXPECT_TRUE(player.close());
    player.play(TimePoint{});
    ASSERT_FALSE(player.isPlaying());
    player.waitUntilPlayedOut();
    mixPeriod(player);
    EXPECT_EQ(firstSoundingFrame(period), 1024U);
    EXPECT_TRUE(player.close());
}

TEST_F(OutputPlayerTest, APlayerStoppedForGoodCostsNothingPerTick) {
    const std::pair<const char*, std::function<void(OutputPlayer&, FakeSource&)>> ways[] = {
        {"output gone", [](OutputPlayer& player, FakeSource&) { player.orphan(); }},
        {"closed", [](OutputPlayer& player, FakeSource&) { (void)player.close(); }},
        {"failed read",
         [this](OutputPlayer& player, FakeSource& source) {
             source.failReadsWith("bad frame");
             ASSERT_TRUE(player.rewind());
             refillAll(player);
             ASSERT_TRUE(player.isClosed());
         }},
    };
    for (const auto& [way, stop] : ways) {
        FakeSource click(numberedFrames(3000));
        const auto own = std::make_shared<OutputSignals>(clock);
        OutputPlayer player(click, format, own);
        refillAll(player);
        stop(player, click);
        const auto askedBefore = click.readsAndRewinds();
        const auto refillRings = own->refill.seen();
        const auto mixerRings = own->mixer.seen();
        // What the click thread does on every tick.
        constexpr int ticks = 100;
        int refused = 0;
        for (int tick = 0; tick < ticks; ++tick) {
            player.play(TimePoint{});
            player.waitUntilPlayedOut();
            refused += player.rewind() ? 0 : 1;
        }
        EXPECT_EQ(refused, ticks) << way;
        EXPECT_EQ(click.readsAndRewinds(), askedBefore) << way;
        EXPECT_EQ(own->refill.seen(), refillRings) << way << ": the refill thread would wake";
        EXPECT_EQ(own->mixer.seen(), mixerRings) << way << ": the mixer would wake";
    }
}

}  // namespace
}  // namespace tw::output
