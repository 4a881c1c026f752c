// The click task against the metronome's fake clock: each click is placed by its tick's grid time.
#include "click/ClickLoop.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "FakeBeatOutput.h"
#include "FakeClock.h"
#include "click/Metronome.h"
#include "output/Player.h"

namespace tw::click {
namespace {

using std::chrono::milliseconds;

// Records the moment of every play; the last one wanted ends the loop by throwing, the only way
// out of a loop that runs for the life of the process.
class RecordingPlayer final : public output::Player {
  public:
    struct Enough {};

    explicit RecordingPlayer(std::size_t wanted) : wanted_(wanted) {}

    void play(TimePoint at) override {
        const std::lock_guard lock(mutex_);
        plays_.push_back(at);
        if (plays_.size() == wanted_) {
            throw Enough{};
        }
    }
    bool isPlaying() const override { return false; }
    void waitUntilPlayedOut() const override {}
    Result<void> rewind() override {
        {
            const std::lock_guard lock(mutex_);
            ++rewinds_;
        }
        rewound_.notify_all();
        return {};
    }
    Result<void> close() override { return {}; }

    // True once the click task has rewound `count` clicks, and so waits for its next tick.
    bool waitForRewinds(int count) {
        std::unique_lock lock(mutex_);
        return rewound_.wait_for(lock, std::chrono::seconds(5), [&] { return rewinds_ >= count; });
    }

    std::vector<TimePoint> plays() const {
        const std::lock_guard lock(mutex_);
        return plays_;
    }

  private:
    const std::size_t wanted_;
    mutable std::mutex mutex_;
    std::condition_variable rewound_;
    std::vector<TimePoint> plays_;
    int rewinds_ = 0;
};

TEST(ClickLoop, PlaysEachClickAtItsTicksGridTimeNotWhenTheTaskWoke) {
    testing::FakeClock clock;
    testing::FakeBeatOutput output;
    SystemThreads threads;
    Metronome metronome(clock, output, threads);
    RecordingPlayer player(2);
    const auto start = clock.now();
    metronome.setTempo(120);
    // The timer wakes 200 ms late for the first beat, so the click task wakes late too.
    clock.advance(milliseconds(700));
    std::thread task([&] {
        try {
            clickLoop(metronome, player);
        } catch (const RecordingPlayer::Enough&) {
        }
    });
    // The next beat's tick must not find the first one still waiting, or it would be lost.
    const bool rewound = player.waitForRewinds(1);
    clock.advance(milliseconds(300));
    task.join();
    ASSERT_TRUE(rewound) << "the click task never played the first tick";
    const auto plays = player.plays();
    ASSERT_EQ(plays.size(), 2U);
    EXPECT_EQ(plays[0], start + milliseconds(500));
    EXPECT_EQ(plays[1], start + milliseconds(1000));
}

}  // namespace
}  // namespace tw::click
