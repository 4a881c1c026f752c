#include "output/MixingOutput.h"

#include <algorithm>
#include <utility>

#include "output/PlayoutClock.h"

namespace tw::output {

namespace {

// The threads that hand a start over (the metronome's timer, the click task) may wake a little
// late, and the sound server's report of what it queues wanders by a millisecond or two; the
// margin covers both, so a start handed over one lead early lands in a period not yet mixed.
constexpr std::chrono::milliseconds leadMargin{10};

// Asking the device for its delay takes microseconds; longer means the mixer was preempted.
constexpr std::chrono::microseconds delayReadTime{200};

// The most a player reads from its source in one go, so a close or rewind waits little.
constexpr std::size_t refillChunkBytes = 16384;

std::chrono::nanoseconds durationOf(std::size_t frames, unsigned rate) {
    return std::chrono::nanoseconds(static_cast<long long>(frames) * 1'000'000'000LL /
                                    static_cast<long long>(rate));
}

}  // namespace

MixingOutput::MixingOutput(std::unique_ptr<device::PcmDevice> device, const Clock& clock,
                           Threads& threads)
    : device_(std::move(device)),
      clock_(clock),
      periodTime_(durationOf(device_->periodFrames(), device_->rate())),
      leadFloor_(
          durationOf(device_->bufferFrames() + 2 * device_->periodFrames(), device_->rate()) +
          leadMargin),
      leadNanos_(leadFloor_.count()),
      refillThread_(threads.start("tw-refill", Threads::Schedule::normal, [this] { runRefill(); })),
      // A period late is a click late, or a gap: on a machine busy with other work ordinary
      // scheduling lets the mixer wait too long.
      mixerThread_(threads.start("tw-mixer", Threads::Schedule::realTime, [this] { runMixer(); })) {
}

MixingOutput::~MixingOutput() {
    quitting_ = true;
    demand_->stop();
    started_->stop();
    {
        // Players may outlive the output: whoever waits on one must wake.
        std::lock_guard lock(playersMutex_);
        for (const auto& player : players_) {
            player->halt();
        }
        players_.clear();
        deviceLost_ = true;
    }
    refillThread_.join();
    mixerThread_.join();
}

void MixingOutput::waitReady() {
    // The device was opened and set up before the output existed; nothing is left to wait for.
}

std::shared_ptr<Player> MixingOutput::createPlayer(PcmSource& source) {
    auto player = std::make_shared<OutputPlayer>(source, demand_, started_, device_->rate());
    {
        std::lock_guard lock(playersMutex_);
        if (deviceLost_) {
            player->halt();
        } else {
            players_.push_back(player);
        }
    }
    demand_->raise();
    // Dropping the last handle closes the player, so the refill thread never reads a source
    // its owner has gone on to destroy.
    return {player.get(), [player](Player*) { (void)player->close(); }};
}

std::chrono::nanoseconds MixingOutput::lead() const {
    return std::chrono::nanoseconds(leadNanos_.load(std::memory_order_relaxed));
}

void MixingOutput::expectPlays(bool coming) {
    expecting_ = coming;
    if (coming) {
        started_->raise();
    }
}

void MixingOutput::measureLead(std::chrono::nanoseconds ahead) {
    aheads_[aheadsNext_] = ahead;
    aheadsNext_ = (aheadsNext_ + 1) % aheads_.size();
    // The most of the last few seconds, so that the lead does not shrink with each wander of the
    // report. A play just after a mix reaches the next period only: one period more.
    const auto most = *std::max_element(aheads_.begin(), aheads_.end());
    const auto measured = most + periodTime_ + leadMargin;
    leadNanos_.store(std::max(measured, leadFloor_).count(), std::memory_order_relaxed);
}

void MixingOutput::runRefill() {
    std::vector<std::byte> scratch(refillChunkBytes);
    std::vector<std::shared_ptr<OutputPlayer>> players;
    while (demand_->wait()) {
        // One chunk per player a round, so a long decode of one does not starve another.
        bool wanting = true;
        while (wanting && !quitting_) {
            {
                std::lock_guard lock(playersMutex_);
                players.assign(players_.begin(), players_.end());
            }
            wanting = false;
            for (const auto& player : players) {
                wanting = player->refill(scratch) || wanting;
            }
            players.clear();
        }
    }
}

void MixingOutput::runMixer() {
    const std::size_t frames = device_->periodFrames();
    std::vector<float> period(frames * device::outputChannels);
    std::vector<std::shared_ptr<OutputPlayer>> players;
    PlayoutClock playout(device_->rate(), device_->bufferFrames());
    TimePoint lastBusy = clock_.now();
    while (!quitting_) {
        {
            std::lock_guard lock(playersMutex_);
            std::erase_if(players_, [](const auto& player) { return player->isClosed(); });
            players.assign(players_.begin(), players_.end());
        }
        const TimePoint now = clock_.now();
        if (expecting_ || std::any_of(players.begin(), players.end(),
                                      [](const auto& p) { return p->isPlaying(); })) {
            lastBusy = now;
        } else if (now - lastBusy >= restAfter) {
            players.clear();
            if (!rest()) {
                stopForGood();
                return;
            }
            // A new stream: its frames are counted afresh from its first report. The lead
            // measured on the old one stands until the new one's replaces it.
            playout = PlayoutClock(device_->rate(), device_->bufferFrames());
            lastBusy = clock_.now();
            continue;
        }
        const TimePoint before = clock_.now();
        auto delay = device_->delayFrames();
        const TimePoint after = clock_.now();
        if (after - before > delayReadTime) {
            // Held off while asking: the report belongs to no moment we know.
            delay.reset();
        }
        const TimePoint mixedAt = before + (after - before) / 2;
        const auto heard = playout.nextFrameHeard(mixedAt, delay);
        measureLead(heard - mixedAt);
        std::fill(period.begin(), period.end(), 0.0F);
        bool took = false;
        for (const auto& player : players) {
            took = player->mixInto(period, heard) || took;
        }
        players.clear();
        if (took) {
            demand_->raise();
        }
        const auto written = device_->write(period);
        if (!written) {
            stopForGood();
            return;
        }
        if (written->underruns > 0) {
            // What was queued is gone and the stream starts afresh, later than counted.
            playout.framesLost();
        }
        playout.advance(frames);
    }
}

bool MixingOutput::anyPlayerBusy() {
    std::lock_guard lock(playersMutex_);
    return std::any_of(players_.begin(), players_.end(),
                       [](const auto& player) { return player->isPlaying(); });
}

bool MixingOutput::rest() {
    if (!device_->rest()) {
        return false;
    }
    // A start that came before the clear is seen by the look after it; one after it raises.
    for (;;) {
        started_->clear();
        if (quitting_ || expecting_ || anyPlayerBusy() || !started_->wait()) {
            break;
        }
    }
    return static_cast<bool>(device_->wake());
}

void MixingOutput::stopForGood() {
    std::lock_guard lock(playersMutex_);
    deviceLost_ = true;
    for (const auto& player : players_) {
        player->halt();
    }
    players_.clear();
}

}  // namespace tw::output
