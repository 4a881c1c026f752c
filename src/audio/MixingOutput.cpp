#include "audio/MixingOutput.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <utility>

#include "audio/PlayoutClock.h"

namespace tw::audio {

namespace {

// Beyond the device's own buffer the sound server queues a little more (up to about 12 ms seen),
// and the thread asking for a start may wake late; the latency covers both so that every start
// lands in a period not yet mixed.
constexpr std::chrono::milliseconds latencyMargin{25};

// Asking the device for its delay takes microseconds; longer means the mixer was preempted.
constexpr std::chrono::microseconds delayReadTime{200};

// The most a player reads from its source in one go, so a close or rewind waits little.
constexpr std::size_t refillChunkBytes = 16384;

std::chrono::nanoseconds outputLatency(const PcmDevice& device) {
    const auto frames = device.bufferFrames() + 2 * device.periodFrames();
    return std::chrono::nanoseconds(static_cast<long long>(frames) * 1'000'000'000LL /
                                    static_cast<long long>(device.rate())) +
           latencyMargin;
}

void nameThisThread(const char* name) {
    pthread_setname_np(pthread_self(), name);
}

// Modest: above every ordinary thread, below what the system runs real-time for itself.
constexpr int mixerPriority = 10;

// A period late is a click late, or a gap: on a machine busy with other work ordinary scheduling
// lets the mixer wait too long. Without privilege the limit for real-time priority (which audio
// groups are given) caps it; where real time is not granted at all, the mixer runs as before.
void askForRealTime() {
    sched_param param{};
    param.sched_priority = mixerPriority;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) {
        return;
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == 0) {
        return;
    }
    if (limit.rlim_cur < static_cast<rlim_t>(mixerPriority)) {
        param.sched_priority = static_cast<int>(limit.rlim_cur);
    }
    (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

}  // namespace

MixingOutput::MixingOutput(std::unique_ptr<PcmDevice> device, Clock clock)
    : device_(std::move(device)),
      clock_(std::move(clock)),
      latency_(outputLatency(*device_)),
      refillThread_([this] { runRefill(); }),
      mixerThread_([this] { runMixer(); }) {}

MixingOutput::~MixingOutput() {
    quitting_ = true;
    demand_->stop();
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
    auto player = std::make_shared<OutputPlayer>(source, demand_, latency_, device_->rate());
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

void MixingOutput::runRefill() {
    nameThisThread("tw-refill");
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
    askForRealTime();
    // Named once its scheduling is settled: whoever finds it by its name sees it as it runs.
    nameThisThread("tw-mixer");
    const std::size_t frames = device_->periodFrames();
    std::vector<float> period(frames * outputChannels);
    std::vector<std::shared_ptr<OutputPlayer>> players;
    PlayoutClock playout(device_->rate());
    while (!quitting_) {
        {
            std::lock_guard lock(playersMutex_);
            std::erase_if(players_, [](const auto& player) { return player->isClosed(); });
            players.assign(players_.begin(), players_.end());
        }
        const TimePoint before = clock_();
        auto delay = device_->delayFrames();
        const TimePoint after = clock_();
        if (after - before > delayReadTime) {
            // Held off while asking: the report belongs to no moment we know.
            delay.reset();
        }
        const auto heard = playout.nextFrameHeard(before + (after - before) / 2, delay);
        std::fill(period.begin(), period.end(), 0.0F);
        bool took = false;
        for (const auto& player : players) {
            took = player->mixInto(period, heard) || took;
        }
        players.clear();
        if (took) {
            demand_->raise();
        }
        if (!device_->write(period)) {
            stopForGood();
            return;
        }
        playout.advance(frames);
    }
}

void MixingOutput::stopForGood() {
    std::lock_guard lock(playersMutex_);
    deviceLost_ = true;
    for (const auto& player : players_) {
        player->halt();
    }
    players_.clear();
}

}  // namespace tw::audio
