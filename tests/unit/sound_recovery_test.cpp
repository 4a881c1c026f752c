// The mixing output when its sound device is lost: told once, a new device tried soon and then
// less often, the grid of moments kept across the gap; all on the injected clock, with devices
// that take their frames at the clock's pace.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FakeClock.h"
#include "core/PcmSource.h"
#include "device/PcmDevice.h"
#include "output/MixingOutput.h"

namespace tw::output {
namespace {

using namespace std::chrono_literals;
using device::DeviceLoss;
using device::outputChannels;
using device::PcmDevice;

constexpr unsigned sampleRate = 44100;
constexpr PcmFormat format{sampleRate, 2};
constexpr std::size_t deviceBuffer = 2048;

std::chrono::nanoseconds durationOf(double frames) {
    return std::chrono::nanoseconds(std::llround(frames * 1e9 / sampleRate));
}

// A click of 100 loud frames, as often as it is rewound.
class Click final : public PcmSource {
  public:
    Result<std::size_t> read(std::span<std::byte> into) override {
        const std::lock_guard lock(mutex_);
        const std::size_t left = (frames - position_) * 4;
        const std::size_t count = std::min(into.size(), left);
        std::memset(into.data(), 0x40, count);
        position_ += count / 4;
        return count;
    }
    Result<void> rewind() override {
        const std::lock_guard lock(mutex_);
        position_ = 0;
        return {};
    }
    static constexpr std::size_t frames = 100;

  private:
    std::mutex mutex_;
    std::size_t position_ = 0;
};

// What the devices of one case heard, on the clock's time: the moment each sounding run of
// frames began.
struct Hearing {
    std::mutex mutex;
    std::vector<TimePoint> soundStarts;
    bool sounding = false;
};

// Plays from its first write on at the clock's pace: a write returns once the frames before its
// last buffer's worth have been played, and each frame is heard `latency` frames after it is
// played from the buffer (a sound server's own queue). Lost at `failAt`: every write from then on
// fails. Its first `silentReports` statuses carry no delay, as a sound server's right after a
// start.
class PacedDevice final : public PcmDevice {
  public:
    PacedDevice(testing::FakeClock& clock, std::shared_ptr<Hearing> hearing, std::string name,
                long latency = 0, std::size_t buffer = deviceBuffer)
        : clock_(clock),
          hearing_(std::move(hearing)),
          name_(std::move(name)),
          latency_(latency),
          buffer_(buffer) {}

    // Says of every write that it took `frames` at once, and of every `dryEvery`th (0: none)
    // that it ran dry first, as a device whose own cycle is longer than a period does.
    void takeAtOnce(std::size_t frames, unsigned dryEvery) {
        const std::lock_guard lock(mutex_);
        takes_ = frames;
        dryEvery_ = dryEvery;
    }

    // Says of every `every`th write, once the stream flows, that the device held it for `hold`
    // with nothing taken (of the others: no hold): every one, a device that takes its frames
    // once a cycle of that length; now and then, a sound server held off.
    void holdEachWrite(std::chrono::nanoseconds hold, unsigned every = 1) {
        const std::lock_guard lock(mutex_);
        hold_ = hold;
        holdEvery_ = every;
    }

    void failAt(TimePoint moment, int error) {
        const std::lock_guard lock(mutex_);
        failAt_ = moment;
        error_ = error;
    }
    void failWake(int error) {
        const std::lock_guard lock(mutex_);
        wakeError_ = error;
    }
    // Writes return at once from now on, so the output can end without the clock moving.
    void release() {
        {
            const std::lock_guard lock(mutex_);
            released_ = true;
        }
        room_.notify_all();
    }
    void reportNoDelayFor(int reports) {
        const std::lock_guard lock(mutex_);
        silentReports_ = reports;
    }

    Result<Written, DeviceLoss> write(std::span<const float> samples) override {
        std::unique_lock lock(mutex_);
        if (failAt_ && clock_.now() >= *failAt_) {
            return Unexpected(DeviceLoss{error_});
        }
        if (!startedAt_) {
            startedAt_ = clock_.now();
        }
        const std::size_t frames = samples.size() / outputChannels;
        {
            const std::lock_guard heard(hearing_->mutex);
            for (std::size_t frame = 0; frame < frames; ++frame) {
                const bool loud = samples[frame * outputChannels] != 0.0F;
                if (loud && !hearing_->sounding) {
                    hearing_->soundStarts.push_back(
                        *startedAt_ + durationOf(static_cast<double>(written_ + frame) +
                                                 static_cast<double>(latency_)));
                }
                hearing_->sounding = loud;
            }
        }
        written_ += frames;
        const TimePoint roomAt =
            *startedAt_ + durationOf(static_cast<double>(written_) - static_cast<double>(buffer_));
        while (!released_ && clock_.now() < roomAt) {
            clock_.sleepUntil(lock, room_, roomAt);
        }
        ++writes_;
        const bool dry = dryEvery_ != 0 && writes_ % dryEvery_ == 0;
        Written written{dry ? 1U : 0U, takes_};
        written.flowing = written_ > 2 * buffer_;
        written.longestHold =
            written.flowing && writes_ % holdEvery_ == 0 ? hold_ : std::chrono::nanoseconds{};
        return written;
    }

    std::optional<Status> status() override {
        const std::lock_guard lock(mutex_);
        Status status;
        status.at = clock_.now();
        status.running = startedAt_.has_value();
        if (silentReports_ > 0) {
            --silentReports_;
            return status;
        }
        const double played =
            startedAt_
                ? static_cast<double>((clock_.now() - *startedAt_).count()) * sampleRate / 1e9
                : 0.0;
        status.delayFrames = std::lround(static_cast<double>(written_) - played) + latency_;
        return status;
    }

    Result<void, DeviceLoss> rest() override {
        const std::lock_guard lock(mutex_);
        startedAt_.reset();
        written_ = 0;
        return {};
    }
    Result<void, DeviceLoss> wake() override {
        const std::lock_guard lock(mutex_);
        if (wakeError_ != 0) {
            return Unexpected(DeviceLoss{wakeError_});
        }
        return {};
    }
    std::size_t periodFrames() const override { return buffer_ / 2; }
    std::size_t bufferFrames() const override { return buffer_; }
    std::size_t primeFrames() const override { return buffer_; }
    unsigned rate() const override { return sampleRate; }
    const std::string& name() const override { return name_; }

  private:
    testing::FakeClock& clock_;
    std::shared_ptr<Hearing> hearing_;
    std::string name_;
    const long latency_;
    const std::size_t buffer_;
    std::mutex mutex_;
    std::condition_variable room_;
    std::optional<TimePoint> startedAt_;
    std::size_t written_ = 0;
    std::optional<TimePoint> failAt_;
    int error_ = 0;
    int wakeError_ = 0;
    int silentReports_ = 0;
    bool released_ = false;
    std::size_t takes_ = 0;
    std::chrono::nanoseconds hold_{};
    unsigned holdEvery_ = 1;
    unsigned dryEvery_ = 0;
    unsigned writes_ = 0;
};

// What the output owns of a device: the case keeps the device itself, so that it outlives the
// output's closing it and the case can still let its writes go at the end.
class Handle final : public PcmDevice {
  public:
    explicit Handle(PacedDevice& device) : device_(device) {}
    Result<Written, DeviceLoss> write(std::span<const float> samples) override {
        return device_.write(samples);
    }
    std::optional<Status> status() override { return device_.status(); }
    Result<void, DeviceLoss> rest() override { return device_.rest(); }
    Result<void, DeviceLoss> wake() override { return device_.wake(); }
    std::size_t periodFrames() const override { return device_.periodFrames(); }
    std::size_t bufferFrames() const override { return device_.bufferFrames(); }
    std::size_t primeFrames() const override { return device_.primeFrames(); }
    unsigned rate() const override { return device_.rate(); }
    const std::string& name() const override { return device_.name(); }

  private:
    PacedDevice& device_;
};

struct Told final : DeviceEvents {
    std::mutex mutex;
    std::vector<std::string> lines;
    void soundLost(const std::string& why) override {
        const std::lock_guard lock(mutex);
        lines.push_back("lost: " + why);
    }
    void soundBack(const std::string& device) override {
        const std::lock_guard lock(mutex);
        lines.push_back("back: " + device);
    }
    std::vector<std::string> all() {
        const std::lock_guard lock(mutex);
        return lines;
    }
};

class SoundRecoveryTest : public ::testing::Test {
  protected:
    // Idle, the mixer sleeps in a write or in its void, the refill and device threads and the
    // library's calls on their words.
    testing::FakeClock clock{4};
    SystemThreads threads;
    Told told;
    std::shared_ptr<Hearing> hearing = std::make_shared<Hearing>();
    PacedDevice* first = nullptr;

    // What each open after the first gives; past the script, every attempt fails.
    enum class Opening {
        refused,
        // Opens, and every write fails: PipeWire's plugin with its server gone.
        diesAtOnce,
        // Opens, plays a fifth of a second, and fails: a server just back failing again.
        diesSoon,
        plays,
        // Does not return until the case thaws the server, then plays: the pulse plugin's open
        // with its server frozen.
        held,
    };
    std::mutex scriptMutex;
    std::deque<Opening> opens;
    bool tearingDown = false;
    // What the devices opened anew queue beyond their buffer.
    long againLatency = 0;
    // What each attempt costs the processor, as the output reads it: the test's own threads,
    // busy on a loaded machine, must not count as an open's cost.
    std::chrono::nanoseconds attemptCost{};
    std::atomic<std::chrono::nanoseconds::rep> cpuSpent{0};
    std::vector<TimePoint> attempts;
    std::vector<std::size_t> askedBuffers;
    std::vector<device::DeviceSearch> searches;
    std::vector<PacedDevice*> opened;
    std::vector<std::unique_ptr<PacedDevice>> devices;
    std::unique_ptr<MixingOutput> output;
    // A held open sleeps on the clock, as the threads do, so the clock counts it asleep.
    std::atomic<bool> thawed{false};
    WakeWord thaw;
    // The output reads the cost before and after each open, the last it does of the case's.
    std::atomic<int> costReads{0};

    void thawServer() {
        thawed = true;
        thaw.ring(clock);
    }

    void start() {
        devices.push_back(std::make_unique<PacedDevice>(clock, hearing, "first"));
        first = devices.back().get();
        output = std::make_unique<MixingOutput>(
            std::make_unique<Handle>(*first), deviceBuffer,
            [this](std::size_t buffer,
                   device::DeviceSearch search) -> Result<std::unique_ptr<PcmDevice>> {
                std::unique_lock lock(scriptMutex);
                if (tearingDown) {
                    return fail("the case has ended");
                }
                cpuSpent += attemptCost.count();
                attempts.push_back(clock.now());
                askedBuffers.push_back(buffer);
                searches.push_back(search);
                Opening opening = opens.empty() ? Opening::refused : opens.front();
                if (!opens.empty()) {
                    opens.pop_front();
                }
                if (opening == Opening::held) {
                    lock.unlock();
                    for (std::uint32_t seen = thaw.seen(); !thawed; seen = thaw.seen()) {
                        thaw.sleep(clock, seen);
                    }
                    lock.lock();
                    opening = Opening::plays;
                }
                if (opening == Opening::refused) {
                    return fail("Connection refused");
                }
                devices.push_back(
                    std::make_unique<PacedDevice>(clock, hearing, "again", againLatency, buffer));
                PacedDevice& again = *devices.back();
                if (opening == Opening::diesAtOnce) {
                    again.failAt(TimePoint{}, -EPIPE);
                } else if (opening == Opening::diesSoon) {
                    again.failAt(clock.now() + 200ms, -EPIPE);
                }
                opened.push_back(&again);
                return std::unique_ptr<PcmDevice>(std::make_unique<Handle>(again));
            },
            format, clock, threads, told,
            [this] {
                const auto spent = std::chrono::nanoseconds(cpuSpent.load());
                ++costReads;
                return spent;
            });
        clock.settle();
    }

    void TearDown() override {
        // The threads must be able to wake and end, wherever the case left them: a write
        // waiting for time that does not move would hold the mixer.
        thawServer();
        {
            // A device opened after this one would not be let go: the mixer, streaming at once
            // into the released ones, may run dry and ask for another.
            const std::lock_guard lock(scriptMutex);
            tearingDown = true;
            for (const auto& device : devices) {
                device->release();
            }
        }
        output.reset();
    }

    // Moves the clock on until the output has made `count` attempts, a second at most.
    void advanceUntilAttempts(std::size_t count) {
        for (int step = 0; step < 500 && attemptsSince(TimePoint{}).size() < count; ++step) {
            clock.advance(2ms);
        }
        ASSERT_EQ(attemptsSince(TimePoint{}).size(), count);
    }

    std::vector<double> attemptsSince(TimePoint moment) {
        const std::lock_guard lock(scriptMutex);
        std::vector<double> ms;
        for (const auto at : attempts) {
            ms.push_back(static_cast<double>((at - moment).count()) / 1e6);
        }
        return ms;
    }

    std::vector<TimePoint> soundStarts() {
        const std::lock_guard lock(hearing->mutex);
        return hearing->soundStarts;
    }
};

TEST_F(SoundRecoveryTest, ALossIsToldOnceAndANewDeviceTriedSoonThenLessOften) {
    opens.assign(27, Opening::refused);
    opens.push_back(Opening::plays);
    ASSERT_NO_FATAL_FAILURE(start());
    clock.advanceInSteps(200ms, 5ms);
    const TimePoint lost = clock.now();
    first->failAt(lost, -EIO);
    clock.advanceInSteps(12s, 5ms);

    // At once, then after 100 and 250 ms, four times a second for as long as a restart takes,
    // then once a second.
    const std::vector<double> expected{0,    100,  350,  600,  850,  1100, 1350,  1600, 1850, 2100,
                                       2350, 2600, 2850, 3100, 3350, 3600, 3850,  4100, 4350, 4600,
                                       4850, 5100, 6100, 7100, 8100, 9100, 10100, 11100};
    const auto seen = attemptsSince(lost);
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The loss is met in the write under way when it comes: up to a period late.
        EXPECT_NEAR(seen[i], expected[i] + 15, 16) << "attempt " << i;
    }
    EXPECT_EQ(told.all(), (std::vector<std::string>{"lost: Input/output error", "back: again"}));
    // The whole search at first and ten seconds on; "default" alone between.
    const std::lock_guard lock(scriptMutex);
    for (std::size_t i = 0; i < searches.size(); ++i) {
        const bool whole = i == 0 || i == 26;
        EXPECT_EQ(searches[i] == device::DeviceSearch::everyDevice, whole) << "attempt " << i;
    }
}

// Past a restart's time, an attempt that costs the processor 2.5 ms is made every 2.5 s: no more
// than the share of a core; the prompt attempts before stay as they are.
TEST_F(SoundRecoveryTest, AnAttemptThatCostsMoreIsMadeThatMuchLessOftenOnceARestartsTimeIsPast) {
    attemptCost = 2500us;
    ASSERT_NO_FATAL_FAILURE(start());
    clock.advanceInSteps(200ms, 5ms);
    const TimePoint lost = clock.now();
    first->failAt(lost, -EIO);
    clock.advanceInSteps(13500ms, 5ms);
    const std::vector<double> expected{0,    100,  350,  600,  850,  1100,  1350, 1600, 1850,
                                       2100, 2350, 2600, 2850, 3100, 3350,  3600, 3850, 4100,
                                       4350, 4600, 4850, 5100, 7600, 10100, 12600};
    const auto seen = attemptsSince(lost);
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(seen[i], expected[i] + 15, 16) << "attempt " << i;
    }
}

TEST_F(SoundRecoveryTest, ADeviceLostAgainSoonAfterItOpensIsNotToldOfAndNotTriedAtOnce) {
    opens = {Opening::diesAtOnce, Opening::diesSoon, Opening::diesAtOnce, Opening::diesAtOnce};
    ASSERT_NO_FATAL_FAILURE(start());
    clock.advanceInSteps(100ms, 5ms);
    first->failAt(clock.now(), -EIO);
    const TimePoint lost = clock.now();
    clock.advanceInSteps(2s, 5ms);
    EXPECT_EQ(told.all(), (std::vector<std::string>{"lost: Input/output error"}));
    const auto seen = attemptsSince(lost);
    ASSERT_GE(seen.size(), 4U);
    EXPECT_GT(seen[3] - seen[2], 200) << "a device that fails at once is not tried at once";
}

// The test plays the click task: one click on each beat of a grid, handed over a lead early,
// rewound once played out.
struct Beat {
    TimePoint origin;
    std::chrono::nanoseconds period;
    TimePoint due(long k) const { return origin + k * period; }
};

TEST_F(SoundRecoveryTest, TheGridGoesOnWithoutADeviceAndTheClicksComeBackOnIt) {
    // The sound server is away for a second and a half (six tries refused), then answers
    // again, queueing 68 ms more than before.
    opens.assign(6, Opening::refused);
    opens.push_back(Opening::plays);
    againLatency = 3000;
    ASSERT_NO_FATAL_FAILURE(start());
    Click click;
    auto player = output->createPlayer(click);
    output->expectPlays(true);
    const Beat beat{clock.now() + 500ms, 500ms};
    // The device comes back 10 to 30 ms before beat 7 is due, its tick handed over already:
    // too late for the new stream to place it, as it will be heard 68 ms after it is written.
    const TimePoint lossAt = beat.due(7) - 30ms - 1350ms;
    bool lossDone = false;
    bool quietSet = false;
    long next = 0;
    bool rewound = true;
    std::vector<TimePoint> played;
    const TimePoint end = beat.due(12);
    while (clock.now() < end) {
        if (!lossDone && clock.now() >= lossAt) {
            first->failAt(clock.now(), -EIO);
            lossDone = true;
        }
        {
            // The new stream's first reports carry no delay: no loss, and no lie either.
            const std::lock_guard lock(scriptMutex);
            if (!opened.empty() && !quietSet) {
                opened.front()->reportNoDelayFor(5);
                quietSet = true;
            }
        }
        if (!player->isPlaying() && !rewound) {
            ASSERT_TRUE(player->rewind());
            rewound = true;
        }
        if (rewound && clock.now() >= beat.due(next) - output->lead()) {
            player->play(beat.due(next));
            played.push_back(beat.due(next));
            rewound = false;
            ++next;
        }
        clock.advance(2ms);
    }
    EXPECT_EQ(told.all(), (std::vector<std::string>{"lost: Input/output error", "back: again"}));
    ASSERT_GE(played.size(), 11U) << "the click task was held up: a click did not play out";

    const auto heard = soundStarts();
    std::vector<long> beats;
    for (const auto moment : heard) {
        const auto k = static_cast<long>(
            std::llround(static_cast<double>((moment - beat.origin).count()) / 500e6));
        EXPECT_LT(std::chrono::abs(moment - beat.due(k)), durationOf(1.0))
            << "a click off its beat, " << (moment - beat.due(k)).count() / 1000 << " us";
        beats.push_back(k);
    }
    // Beats 0 to 4 on the first device; none while no device plays (a beat whose moment passed
    // then is not played late), nor the one the new stream could no longer place; from the
    // next, each beat.
    ASSERT_GE(beats.size(), 8U);
    EXPECT_EQ(std::vector<long>(beats.begin(), beats.begin() + 5),
              (std::vector<long>{0, 1, 2, 3, 4}));
    const auto resumed = std::find_if(beats.begin(), beats.end(), [](long k) { return k > 4; });
    ASSERT_NE(resumed, beats.end());
    const TimePoint back = [&] {
        const std::lock_guard lock(scriptMutex);
        return attempts.back();
    }();
    EXPECT_EQ(*resumed, 8) << "the first beat the new device could place was not played";
    EXPECT_LT(back, beat.due(7)) << "the case meant the device to come back before beat 7";
    for (auto k = resumed; k + 1 != beats.end(); ++k) {
        EXPECT_EQ(*(k + 1), *k + 1) << "a beat lost after the device came back";
    }
    EXPECT_TRUE(player->close()) << "a lost device is not the player's failure";
}

TEST_F(SoundRecoveryTest, ADeviceFoundDeadAfterItsRestIsReplacedInTimeForTheFirstBeat) {
    opens = {Opening::plays};
    ASSERT_NO_FATAL_FAILURE(start());
    Click click;
    auto player = output->createPlayer(click);
    // Nothing to play for a while: the device rests, and its sound server goes meanwhile.
    clock.advanceInSteps(MixingOutput::restAfter + 1s, 5ms);
    first->failWake(-EIO);
    // A tempo: plays are expected, the first one a beat later.
    output->expectPlays(true);
    const TimePoint due = clock.now() + 500ms;
    bool asked = false;
    while (clock.now() < due + 300ms) {
        if (!asked && clock.now() >= due - output->lead()) {
            player->play(due);
            asked = true;
        }
        clock.advance(2ms);
    }
    const auto heard = soundStarts();
    ASSERT_EQ(heard.size(), 1U);
    EXPECT_LT(std::chrono::abs(heard.front() - due), durationOf(1.0));
    EXPECT_EQ(told.all(), (std::vector<std::string>{"lost: Input/output error", "back: again"}));
}

TEST_F(SoundRecoveryTest, ADeviceThatTakesMoreThanAPeriodAtOnceIsOpenedWithALongerBuffer) {
    opens = {Opening::plays};
    ASSERT_NO_FATAL_FAILURE(start());
    Click click;
    auto player = output->createPlayer(click);
    output->expectPlays(true);
    // A graph of 2048 frames at 48 kHz: 1882 of ours taken once a cycle.
    first->takeAtOnce(1882, 2);
    clock.advanceInSteps(1s, 2ms);
    {
        const std::lock_guard lock(scriptMutex);
        EXPECT_EQ(askedBuffers, (std::vector<std::size_t>{2 * (1882 + 16)}));
    }
    // The new buffer holds a cycle: asked once, and nobody told of it.
    clock.advanceInSteps(1s, 2ms);
    EXPECT_EQ(attemptsSince(TimePoint{}).size(), 1U);
    EXPECT_TRUE(told.all().empty());
    const TimePoint due = clock.now() + output->lead() + 50ms;
    player->play(due);
    clock.advanceInSteps(output->lead() + 300ms, 2ms);
    const auto heard = soundStarts();
    ASSERT_EQ(heard.size(), 1U);
    EXPECT_LT(std::chrono::abs(heard.front() - due), durationOf(1.0));
}

TEST_F(SoundRecoveryTest, ADeviceThatRunsDryWriteAfterWriteIsTriedWithTwiceTheBuffer) {
    opens = {Opening::plays};
    ASSERT_NO_FATAL_FAILURE(start());
    output->expectPlays(true);
    // A graph of 4096 frames empties the buffer each cycle, and the writes that refill it from
    // the restart never wait: no take is seen.
    first->takeAtOnce(0, 2);
    clock.advanceInSteps(1s, 2ms);
    const std::lock_guard lock(scriptMutex);
    EXPECT_EQ(askedBuffers, (std::vector<std::size_t>{4096}));
}

// PipeWire's own plugin on a graph of 4096 frames: a cycle takes all the buffer of 2048 holds, a
// period a piece, and runs it dry; the write that waits for the cycle is held for its 85 ms,
// 3748 of our frames, the next finds its room at once. Whether a wait sees the whole buffer
// taken depends on where in the cycle it began.
class SoundRecoveryPiecesTest : public SoundRecoveryTest,
                                public ::testing::WithParamInterface<std::size_t> {};

TEST_P(SoundRecoveryPiecesTest, ADeviceThatTakesItsCycleInPiecesGetsAPeriodOfAWholeCycle) {
    opens = {Opening::plays};
    ASSERT_NO_FATAL_FAILURE(start());
    output->expectPlays(true);
    first->takeAtOnce(GetParam(), 2);
    first->holdEachWrite(85ms, 2);
    clock.advanceInSteps(1s, 2ms);
    const std::lock_guard lock(scriptMutex);
    const auto cycle = static_cast<std::size_t>(0.085 * sampleRate);
    // Not twice the buffer: a period of 2048 would still take the cycle in pieces.
    EXPECT_EQ(askedBuffers, (std::vector<std::size_t>{2 * (cycle + cycle / 16 + 16)}));
}

INSTANTIATE_TEST_SUITE_P(Takes, SoundRecoveryPiecesTest, ::testing::Values(2048, 0),
                         [](const auto& row) {
                             return row.param != 0 ? std::string("TheWholeBufferSeenTaken")
                                                   : std::string("NothingSeenTaken");
                         });

TEST_F(SoundRecoveryTest, ADeviceThatHoldsEachWriteForALongCycleGetsTwoCyclesAndIsWarmThen) {
    opens = {Opening::plays};
    ASSERT_NO_FATAL_FAILURE(start());
    output->expectPlays(true);
    // A graph of 4096 frames at 48 kHz: each write held for its 85 ms cycle, 3748 of our
    // frames, and the buffer of 2048 runs dry; nothing is seen taken at once.
    first->holdEachWrite(85ms);
    clock.advanceInSteps(1s, 2ms);
    EXPECT_FALSE(output->warmedUp()) << "warm with a buffer shorter than the device's cycle";
    first->takeAtOnce(0, 2);
    clock.advanceInSteps(1s, 2ms);
    {
        const std::lock_guard lock(scriptMutex);
        const auto cycle = static_cast<std::size_t>(0.085 * sampleRate);
        EXPECT_EQ(askedBuffers, (std::vector<std::size_t>{2 * (cycle + cycle / 16 + 16)}));
    }
    // The new stream holds two cycles.
    clock.advanceInSteps(500ms, 2ms);
    EXPECT_TRUE(output->warmedUp());
}

TEST_F(SoundRecoveryTest, ADeviceHeldOffNowAndThenKeepsItsBuffer) {
    opens = {Opening::plays};
    ASSERT_NO_FATAL_FAILURE(start());
    output->expectPlays(true);
    // A busy machine holds PulseAudio off: one write in four held 85 ms, and now and then one
    // that ran dry.
    first->holdEachWrite(85ms, 4);
    first->takeAtOnce(0, 30);
    clock.advanceInSteps(2s, 2ms);
    EXPECT_TRUE(output->warmedUp());
    const std::lock_guard lock(scriptMutex);
    EXPECT_TRUE(askedBuffers.empty());
}

TEST_F(SoundRecoveryTest, ADeviceThatHoldsEachWriteForAPeriodsRoomKeepsItsBufferAndIsWarm) {
    opens = {Opening::plays};
    ASSERT_NO_FATAL_FAILURE(start());
    output->expectPlays(true);
    // A write waits for a period's room, some half of the buffer, and now and then runs dry on
    // a busy machine.
    first->holdEachWrite(std::chrono::duration_cast<std::chrono::nanoseconds>(
        durationOf(0.6 * static_cast<double>(deviceBuffer))));
    first->takeAtOnce(0, 30);
    clock.advanceInSteps(1s, 2ms);
    EXPECT_TRUE(output->warmedUp());
    const std::lock_guard lock(scriptMutex);
    EXPECT_TRUE(askedBuffers.empty());
}

// A device that runs dry now and then. Taking more than a period at once too (a wait that spans
// several short cycles sees them all): once is a mixer held up by a busy machine, twice within
// the writes watched a cycle longer than two periods hold. Taking no more: four times is a device
// whose cycle was not seen (a graph that empties the buffer while the writes never wait), tried
// with twice the buffer; fewer, a busy machine's.
struct Starving {
    const char* name;
    std::size_t takes;
    unsigned dryEvery;
    std::chrono::milliseconds watched;
    // The buffer the device is opened anew with (0: none).
    std::size_t asked;
};

void PrintTo(const Starving& row, std::ostream* out) {
    *out << row.name;
}

class SoundRecoveryStarvingTest : public SoundRecoveryTest,
                                  public ::testing::WithParamInterface<Starving> {};

TEST_P(SoundRecoveryStarvingTest, GrowsTheBufferOnlyForARunOfUnderruns) {
    const Starving& row = GetParam();
    opens = {Opening::plays, Opening::plays};
    ASSERT_NO_FATAL_FAILURE(start());
    output->expectPlays(true);
    first->takeAtOnce(row.takes, row.dryEvery);
    clock.advanceInSteps(row.watched, 5ms);
    const std::lock_guard lock(scriptMutex);
    EXPECT_EQ(askedBuffers,
              row.asked != 0 ? std::vector<std::size_t>{row.asked} : std::vector<std::size_t>{});
}

INSTANTIATE_TEST_SUITE_P(
    Starving, SoundRecoveryStarvingTest,
    ::testing::Values(Starving{"TakingMuchDryOnceIsAMixerHeldUp", 1250, 70, 2500ms, 0},
                      Starving{"TakingMuchDryTwiceIsACycleLongerThanTheBuffer", 1250, 25, 1500ms,
                               2 * (1250 + 16)},
                      Starving{"DryThreeTimesAloneIsABusyMachine", 0, 20, 1500ms, 0},
                      Starving{"DryFourTimesAloneIsACycleUnseen", 0, 14, 1500ms, 2 * deviceBuffer}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(SoundRecoveryTest, ADeviceThatRunsDryOrTakesMuchAloneKeepsItsBuffer) {
    opens = {Opening::plays, Opening::plays};
    ASSERT_NO_FATAL_FAILURE(start());
    output->expectPlays(true);
    // A wait across several short cycles sees more than a period taken, and never runs dry.
    first->takeAtOnce(1250, 0);
    clock.advanceInSteps(1s, 2ms);
    first->takeAtOnce(0, 0);
    clock.advanceInSteps(2s, 2ms);
    // A mixer held up by a busy machine starves a device now and then.
    first->takeAtOnce(0, 30);
    clock.advanceInSteps(1s, 2ms);
    const std::lock_guard lock(scriptMutex);
    EXPECT_TRUE(askedBuffers.empty());
}

// A stream handed back to be opened with a longer buffer is not lost, and nobody is told; but
// an open the sound server holds leaves nothing playing, and that is told once its bound has
// passed, without a second open piled on the first. The sound is back once the server answers.
TEST_F(SoundRecoveryTest, AnOpenTheServerHoldsIsToldAsALossOnceItsBoundHasPassed) {
    opens = {Opening::held};
    ASSERT_NO_FATAL_FAILURE(start());
    output->expectPlays(true);
    first->takeAtOnce(1882, 2);
    ASSERT_NO_FATAL_FAILURE(advanceUntilAttempts(1));
    TimePoint handed;
    {
        const std::lock_guard lock(scriptMutex);
        handed = attempts.front();
    }
    // Two seconds: far past any open of a live server, even on a busy machine.
    clock.advanceInSteps(handed + 1980ms - clock.now(), 5ms);
    EXPECT_TRUE(told.all().empty());
    clock.advanceInSteps(40ms, 5ms);
    EXPECT_EQ(told.all(), (std::vector<std::string>{"lost: the sound device does not answer"}));
    clock.advanceInSteps(3s, 5ms);
    EXPECT_EQ(attemptsSince(TimePoint{}).size(), 1U);

    thawServer();
    clock.advanceInSteps(MixingOutput::provenAfter + 100ms, 5ms);
    EXPECT_EQ(told.all(),
              (std::vector<std::string>{"lost: the sound device does not answer", "back: again"}));
}

bool aThreadNamed(const std::string& name) {
    std::error_code failed;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", failed)) {
        std::ifstream comm(task.path() / "comm");
        std::string seen;
        std::getline(comm, seen);
        if (seen == name) {
            return true;
        }
    }
    return false;
}

// The output ends while the open after a loss is held by a frozen server; the call, once it
// returns, closes what it opened and its thread ends.
TEST_F(SoundRecoveryTest, TheOutputEndsWhileAnOpenIsHeld) {
    opens = {Opening::held};
    ASSERT_NO_FATAL_FAILURE(start());
    clock.advanceInSteps(100ms, 5ms);
    first->failAt(clock.now(), -EIO);
    ASSERT_NO_FATAL_FAILURE(advanceUntilAttempts(1));
    first->release();
    auto ended = std::async(std::launch::async, [this] { output.reset(); });
    EXPECT_EQ(ended.wait_for(5s), std::future_status::ready) << "the end waited for the open";
    thawServer();
    ended.wait();
    const auto giveUp = std::chrono::steady_clock::now() + 5s;
    while (costReads.load() < 2 || aThreadNamed("tw-pcm-calls")) {
        ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the let-go call never ended";
        std::this_thread::sleep_for(1ms);
    }
}

// A sound server frozen before the client opens its sound: the start fails once its bound has
// passed instead of hanging, and the open, once it returns, ends on a thread let go.
TEST(SoundStartTest, AFirstOpenTheServerHoldsFailsTheStartOnceItsBoundHasPassed) {
    // Asleep: the held open, and the start's thread (waiting, then parked once it has returned).
    testing::FakeClock clock{2};
    SystemThreads threads;
    Told told;
    std::atomic<bool> thawed{false};
    WakeWord thaw;
    std::atomic<int> returnedOpens{0};
    const auto sleepUntilThawed = [&] {
        for (std::uint32_t seen = thaw.seen(); !thawed; seen = thaw.seen()) {
            thaw.sleep(clock, seen);
        }
    };
    const AudioOutput::DeviceOpener heldOpen =
        [&](unsigned, std::size_t, device::DeviceSearch) -> Result<std::unique_ptr<PcmDevice>> {
        sleepUntilThawed();
        ++returnedOpens;
        return fail("Connection refused");
    };
    std::optional<Result<std::unique_ptr<AudioOutput>>> started;
    std::atomic<bool> returned{false};
    auto start = std::async(std::launch::async, [&] {
        started = AudioOutput::create(OutputSettings{}, heldOpen, clock, threads, told);
        returned = true;
        sleepUntilThawed();
    });
    // Whatever the case meets, the threads it holds go before its locals do.
    struct ThawAtEnd {
        std::function<void()> thawNow;
        ~ThawAtEnd() { thawNow(); }
    } const thawAtEnd{[&] {
        thawed = true;
        thaw.ring(clock);
    }};
    clock.advance(4900ms);
    EXPECT_FALSE(returned.load());
    clock.advance(100ms);
    ASSERT_TRUE(returned.load());
    ASSERT_FALSE(started->has_value());
    EXPECT_EQ(started->error().text, "the sound device does not answer");

    thawAtEnd.thawNow();
    start.wait();
    const auto giveUp = std::chrono::steady_clock::now() + 5s;
    while (returnedOpens.load() == 0 || aThreadNamed("tw-pcm-calls")) {
        ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the let-go open never ended";
        std::this_thread::sleep_for(1ms);
    }
}

}  // namespace
}  // namespace tw::output
