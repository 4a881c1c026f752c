#include "output/MixingOutput.h"

#include <algorithm>
#include <bit>
#include <ctime>
#include <span>
#include <utility>

#include "core/PcmFormat.h"

namespace tw::output {

std::unique_ptr<MixingOutput::Stream> MixingOutput::streamOn(
    std::unique_ptr<device::PcmDevice> device) {
    auto stream = std::make_unique<Stream>();
    stream->period.resize(device->periodFrames() * device::outputChannels);
    stream->device = std::move(device);
    return stream;
}

MixingOutput::MixingOutput(std::unique_ptr<device::PcmDevice> device, std::size_t bufferFrames,
                           Reopener reopen, const PcmFormat& format, Clock& clock, Threads& threads,
                           DeviceEvents& events, CpuTime cpuTime)
    : format_(format),
      clock_(clock),
      threads_(threads),
      events_(events),
      reopen_(std::move(reopen)),
      cpuTime_(std::move(cpuTime)),
      askedBuffer_(bufferFrames),
      signals_(std::make_shared<OutputSignals>(clock)),
      current_(streamOn(std::move(device))),
      playout_(*current_->device),
      void_(durationOf(current_->device->periodFrames(), current_->device->rate()), clock.now()),
      voidPeriodBuffer_(current_->period.size()),
      calls_(clock, threads, deviceWord_),
      refillThread_(threads.start("tw-refill", Threads::Schedule::normal, [this] { runRefill(); })),
      deviceThread_(threads.start("tw-device", Threads::Schedule::normal, [this] { runDevice(); })),
      // A period late is a click late, or a gap: on a machine busy with other work ordinary
      // scheduling lets the mixer wait too long.
      mixerThread_(threads.start("tw-mixer", Threads::Schedule::realTime, [this] { runMixer(); })) {
}

MixingOutput::~MixingOutput() {
    quitting_ = true;
    signals_->mixer.ring(clock_);
    signals_->refill.ring(clock_);
    deviceWord_.ring(clock_);
    passEnded_.ring(clock_);
    markWarm();
    refillThread_.join();
    deviceThread_.join();
    mixerThread_.join();
    // Players may outlive the output: whoever waits on one must wake.
    for (const auto& player : owned_) {
        player->orphan();
    }
    const std::unique_ptr<Stream> fresh(fresh_.exchange(nullptr));
    const std::unique_ptr<Stream> lost(lost_.exchange(nullptr));
}

std::shared_ptr<Player> MixingOutput::createPlayer(PcmSource& source) {
    auto player = std::make_shared<OutputPlayer>(source, format_, signals_);
    {
        const std::lock_guard lock(ownedMutex_);
        auto free = std::find_if(places_.begin(), places_.end(),
                                 [](const auto& place) { return place.load() == nullptr; });
        if (free == places_.end()) {
            // No room in the mix: a player that never plays, rather than one that never ends.
            player->orphan();
        } else {
            owned_.push_back(player);
            free->store(player.get());
        }
    }
    signals_->refill.ring(clock_);
    // Dropping the last handle closes the player, so the refill thread never reads a source
    // its owner has gone on to destroy.
    return {player.get(), [player](Player*) { (void)player->close(); }};
}

void MixingOutput::expectPlays(bool coming) {
    expecting_ = coming;
    if (coming) {
        signals_->mixer.ring(clock_);
    }
}

template <class Visit>
void MixingOutput::forEachPlayer(Visit visit) {
    passes_.fetch_add(1);
    for (auto& place : places_) {
        // Sequentially consistent, as the count above and the refill thread's emptying of a
        // place and its look at the count are (reclaimClosed): only when all four are does a
        // pass that still finds the player in its place count as under way to the refill thread,
        // which then waits before it frees the player. An acquire load may be ordered before the
        // count's increment (ARM's LDAPR may be), and the player freed under the pass.
        if (OutputPlayer* player = place.load()) {
            visit(*player);
        }
    }
    passes_.fetch_add(1);
    passEnded_.ring(clock_);
}

bool MixingOutput::busy() {
    bool playing = false;
    forEachPlayer([&](OutputPlayer& player) { playing = player.isBusy() || playing; });
    return playing || expecting_.load();
}

void MixingOutput::mixPass(std::span<float> period, TimePoint firstFrameHeard,
                           playout::Starts starts, bool cut) {
    std::fill(period.begin(), period.end(), 0.0F);
    bool refill = false;
    forEachPlayer([&](OutputPlayer& player) {
        refill = player.mixInto(period, firstFrameHeard, starts, cut) || refill;
    });
    if (refill) {
        signals_->refill.ring(clock_);
    }
}

void MixingOutput::runMixer() {
    // Before any sound: the threads the device's library started when it was opened.
    mixerPriority_ = Threads::callersRealTimePriority();
    threads_.raiseLibraryThreads(libraryPriority());
    TimePoint lastBusy = clock_.now();
    // A stream opened after a loss: a sound playing when it came ends at its first period.
    bool cut = false;
    while (!quitting_) {
        const TimePoint now = clock_.now();
        if (busy()) {
            lastBusy = now;
        }
        if (!current_) {
            if (takeFresh()) {
                // Streamed for a while even with nothing to play, so the device proves itself
                // and the user hears of it.
                cut = true;
                lastBusy = clock_.now();
                continue;
            }
            const std::uint32_t seen = signals_->mixer.seen();
            bool sounding = false;
            std::optional<TimePoint> due;
            forEachPlayer([&](OutputPlayer& player) {
                sounding = player.isSounding() || sounding;
                if (const auto start = player.pendingStart(); start && (!due || *start < *due)) {
                    due = start;
                }
            });
            const TimePoint wakeAt = void_.wakeAt(sounding, due);
            if (now < wakeAt) {
                if (fresh_.load() == nullptr && !quitting_) {
                    signals_->mixer.sleep(clock_, seen, wakeAt);
                }
                continue;
            }
            mixPass(voidPeriodBuffer_, void_.nextPeriod(now, sounding, due),
                    playout::Starts::placeLate, false);
            continue;
        }
        device::PcmDevice& device = *current_->device;
        if (now - lastBusy >= restAfter) {
            markWarm();
            if (auto rested = device.rest(); !rested) {
                lose(rested.error());
                continue;
            }
            waitUntilBusy(false);
            if (quitting_) {
                break;
            }
            if (auto woken = device.wake(); !woken) {
                lose(woken.error());
                continue;
            }
            playout_.newStream(device, false);
            lastBusy = clock_.now();
            continue;
        }
        const TimePoint asked = clock_.now();
        const auto status = device.status();
        const TimePoint answered = clock_.now();
        const TimePoint heard = playout_.nextFrameHeard(status, asked, answered);
        const playout::Starts starts = playout_.starts();
        mixPass(current_->period, heard, starts, cut);
        cut = false;
        playout_.mixed(starts);
        const auto written = device.write(current_->period);
        if (!written) {
            lose(written.error());
            void_.restart(clock_.now());
            continue;
        }
        if (!proven_.load()) {
            // A sound server just back may fail its first streams again; the sound is back once
            // one has played for a while.
            freshFrames_ += device.periodFrames();
            if (freshFrames_ >= static_cast<std::size_t>(device.rate()) *
                                    static_cast<std::size_t>(provenAfter.count()) / 1000) {
                proven_ = true;
                deviceWord_.ring(clock_);
            }
        }
        playout_.wrote(device.periodFrames(), written->underruns, written->longestHold);
        watchTakes(*written);
        if (current_ && !warm_.load(std::memory_order_relaxed)) {
            // Warm once it has played a while with a buffer that holds two of the device's
            // cycles; one that does not is about to run dry and grow.
            warmingFrames_ += device.periodFrames();
            if (warmingFrames_ >= static_cast<std::size_t>(device.rate()) *
                                      static_cast<std::size_t>(warmUp.count()) / 1000 &&
                !cyclesOutgrow(device.bufferFrames())) {
                markWarm();
            }
        }
    }
}

bool MixingOutput::cyclesOutgrow(std::size_t buffer) const {
    return static_cast<double>(cycle_) > longCycleShare * static_cast<double>(buffer);
}

int MixingOutput::libraryPriority() const {
    // Just below the mixer, or beside it where it got the lowest real-time priority there is:
    // either way above every ordinary thread, which is what the mixer's waits on them need.
    const int mixer = mixerPriority_.load();
    return mixer <= 0 ? 0 : std::max(1, mixer - 1);
}

void MixingOutput::watchTakes(const device::PcmDevice::Written& written) {
    static_assert(writesWatched == 64, "one bit of dryWrites_ a write");
    const device::PcmDevice& device = *current_->device;
    // A device that takes more at once than a buffer of two periods can spare runs dry every
    // cycle of its own. Taking more than a period alone says little (a wait that spans several
    // short cycles sees them all), and running dry now and then neither (a mixer held up by a
    // busy machine starves any device): a device that does both, or runs dry write after write,
    // asks for a longer buffer.
    dryWrites_ = (dryWrites_ << 1U) | (written.underruns > 0 ? 1U : 0U);
    if (written.mostTakenAtOnce >= largestTake_ || ++largestTakeAge_ > writesWatched) {
        largestTake_ = written.mostTakenAtOnce;
        largestTakeAge_ = 0;
    }
    // A device that takes its frames once a cycle holds each write for up to a cycle, once the
    // stream flows: a hold longer than two buffers is no cycle but the device held off.
    const std::size_t buffer = device.bufferFrames();
    const auto hold = static_cast<std::size_t>(
        std::chrono::duration<double>(written.longestHold).count() * device.rate());
    if (written.flowing && hold <= 2 * buffer) {
        recentHolds_[heldWrites_++ % recentHolds_.size()] = hold;
    }
    // Every one of the last writes held long: a graph's cycle holds each, while a sound server
    // held off now and then holds some writes long and most short. The longest of them is the
    // cycle that two periods must hold.
    const bool full = heldWrites_ >= recentHolds_.size();
    cycle_ = full ? *std::min_element(recentHolds_.begin(), recentHolds_.end()) : 0;
    longestCycle_ = full ? *std::max_element(recentHolds_.begin(), recentHolds_.end()) : 0;
    if (written.underruns == 0) {
        return;
    }
    const auto dry = static_cast<unsigned>(std::popcount(dryWrites_));
    const bool takesMore = largestTake_ > device.periodFrames();
    const bool longCycles = cyclesOutgrow(buffer);
    if (dry < underrunsToRegrow || (!takesMore && !longCycles && dry < underrunsToDouble)) {
        return;
    }
    // Two periods that each hold a whole cycle of the device's, with a little to spare; where
    // the device took all there was, its cycle may be longer still: twice the buffer, and
    // measured again on that. The cycle the writes were held for says it at once. A device
    // may hand out at most a period a piece (PipeWire's own plugin, a piece to each of the
    // graph's buffers), so its takes fall short of its cycle, or a wait sees none of it, while
    // the write that waited for the cycle was held for the whole of it: the longest hold since
    // the stream flowed is the cycle too. A period shorter than the cycle is no buffer to stay
    // at: the cycle is taken in pieces, the plugin then hands the graph more than a cycle asks
    // and counts the surplus in no delay report (a saw of up to a period, the beat that far
    // early), and the buffer holds a cycle with nothing to spare, so it may not run dry again.
    constexpr std::size_t spare = 16;
    const auto held = std::span(recentHolds_).first(std::min(heldWrites_, recentHolds_.size()));
    const std::size_t longestHeld = held.empty() ? 0 : std::ranges::max(held);
    // A hold falls a little short of the cycle it waited for (3746 frames held in a cycle of
    // 3763, seen), and the graph asks for a frame more or less as it resamples: a sixteenth more.
    const std::size_t cycle = std::max(longCycles ? longestCycle_ : 0, longestHeld);
    const std::size_t wanted = std::max(
        takesMore && largestTake_ + spare < buffer ? 2 * (largestTake_ + spare) : 2 * buffer,
        cycle > device.periodFrames() ? 2 * (cycle + cycle / 16 + spare) : 0);
    if (wanted > buffer && buffer < mostBufferFrames) {
        current_->regrowTo = std::min(wanted, mostBufferFrames);
        handBack();
    }
}

void MixingOutput::lose(device::DeviceLoss loss) {
    current_->loss = loss;
    handBack();
    markWarm();
}

void MixingOutput::markWarm() {
    if (!warm_.exchange(true)) {
        warmWord_.ring(clock_);
    }
}

void MixingOutput::awaitWarm(TimePoint deadline) {
    for (;;) {
        const std::uint32_t seen = warmWord_.seen();
        if (warm_.load() || clock_.now() >= deadline) {
            return;
        }
        warmWord_.sleep(clock_, seen, deadline);
    }
}

void MixingOutput::handBack() {
    // Closing a device takes the library's time and frees memory: the device thread does it.
    lost_.store(current_.release());
    deviceWord_.ring(clock_);
    dryWrites_ = 0;
    largestTake_ = 0;
    largestTakeAge_ = 0;
    heldWrites_ = 0;
    cycle_ = 0;
    longestCycle_ = 0;
    warmingFrames_ = 0;
}

bool MixingOutput::takeFresh() {
    Stream* stream = fresh_.exchange(nullptr);
    if (stream == nullptr) {
        return false;
    }
    current_.reset(stream);
    playout_.newStream(*current_->device, true);
    return true;
}

void MixingOutput::waitUntilBusy(bool orDevice) {
    for (;;) {
        const std::uint32_t seen = signals_->mixer.seen();
        if (quitting_ || busy() || (orDevice && fresh_.load() != nullptr)) {
            return;
        }
        signals_->mixer.sleep(clock_, seen);
    }
}

void MixingOutput::runRefill() {
    std::vector<std::byte> scratch(OutputPlayer::refillChunkBytes);
    for (;;) {
        const std::uint32_t seen = signals_->refill.seen();
        if (quitting_) {
            return;
        }
        reclaimClosed();
        // One chunk per player a round, so a long decode of one does not starve another.
        bool wanting = true;
        while (wanting && !quitting_) {
            wanting = false;
            for (auto& place : places_) {
                if (OutputPlayer* player = place.load()) {
                    wanting = player->refill(scratch) || wanting;
                }
            }
        }
        signals_->refill.sleep(clock_, seen);
    }
}

void MixingOutput::reclaimClosed() {
    for (auto& place : places_) {
        OutputPlayer* player = place.load();
        if (player == nullptr || !player->isClosed()) {
            continue;
        }
        place.store(nullptr);
        awaitPassEnd();
        player->releaseBuffer();
        const std::lock_guard lock(ownedMutex_);
        std::erase_if(owned_, [player](const auto& owned) { return owned.get() == player; });
    }
}

void MixingOutput::awaitPassEnd() {
    const std::uint32_t during = passes_.load();
    if (during % 2 == 0) {
        return;
    }
    for (;;) {
        const std::uint32_t seen = passEnded_.seen();
        if (passes_.load() != during || quitting_) {
            return;
        }
        passEnded_.sleep(clock_, seen);
    }
}

template <class Done>
bool MixingOutput::sleepUntil(Done done, TimePoint deadline) {
    for (;;) {
        const std::uint32_t seen = deviceWord_.seen();
        if (quitting_) {
            return false;
        }
        if (done() || clock_.now() >= deadline) {
            return true;
        }
        deviceWord_.sleep(clock_, seen, deadline);
    }
}

std::chrono::nanoseconds MixingOutput::processCpuTime() {
    timespec used{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) != 0) {
        return {};
    }
    return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

std::optional<Result<std::unique_ptr<device::PcmDevice>>> MixingOutput::open(
    device::DeviceSearch search, bool& told, std::chrono::nanoseconds& cost) {
    // What the call owns, since it may outlive the output.
    struct Opening {
        Result<std::unique_ptr<device::PcmDevice>> device = fail("");
        std::chrono::nanoseconds cost{};
    };
    auto opening = std::make_shared<Opening>();
    const auto ticket =
        calls_.hand([opening, reopen = reopen_, cpuTime = cpuTime_, buffer = askedBuffer_, search] {
            const auto before = cpuTime();
            opening->device = reopen(buffer, search);
            opening->cost = cpuTime() - before;
        });
    const auto returned = [&] { return calls_.returned(ticket); };
    if (!sleepUntil(returned, clock_.now() + answerWithin)) {
        return std::nullopt;
    }
    if (!returned()) {
        if (!told) {
            events_.soundLost("the sound device does not answer");
            told = true;
        }
        if (!sleepUntil(returned)) {
            return std::nullopt;
        }
    }
    cost = opening->cost;
    return std::move(opening->device);
}

void MixingOutput::runDevice() {
    // Whether the user has been told of a loss the sound has not come back from: once a loss,
    // not once an attempt.
    bool told = false;
    // Attempts since the sound last played, so a device that opens and fails at once is not
    // tried again at once for ever; and when they began.
    std::size_t attempts = 0;
    TimePoint firstAttempt{};
    std::optional<TimePoint> lastSearch;
    std::chrono::nanoseconds lastCost{};
    for (;;) {
        if (!sleepUntil([&] { return lost_.load() != nullptr; })) {
            return;
        }
        std::shared_ptr<Stream> lost(lost_.exchange(nullptr));
        if (lost->regrowTo > askedBuffer_) {
            // Not lost: opened anew at once with the longer buffer, without a word.
            askedBuffer_ = lost->regrowTo;
        } else if (!told) {
            events_.soundLost(device::describe(lost->loss));
            told = true;
        }
        // Before the next open, on the same thread: a device may not open while it is still
        // open.
        calls_.hand([stream = std::move(lost)] { stream->device.reset(); });
        std::string name;
        for (;;) {
            const TimePoint now = clock_.now();
            if (attempts == 0) {
                firstAttempt = now;
            }
            std::chrono::nanoseconds delay{};
            if (attempts > 0 && now - firstAttempt < promptFor) {
                delay = retryDelays[std::min(attempts - 1, retryDelays.size() - 1)];
            } else if (attempts > 0) {
                // Gone for longer than a restart takes: no more of a core than the share, an
                // attempt that costs more made that much less often.
                delay = std::max<std::chrono::nanoseconds>(
                    slowRetry, std::chrono::nanoseconds(static_cast<long long>(
                                   static_cast<double>(lastCost.count()) / retryShare)));
            }
            ++attempts;
            if (!sleepUntil([] { return false; }, now + delay)) {
                return;
            }
            // The start-up's whole search now and then, for a device that comes in the lost
            // one's place; "default" alone in between.
            const bool everyDevice = !lastSearch || clock_.now() - *lastSearch >= searchEvery;
            if (everyDevice) {
                lastSearch = clock_.now();
            }
            auto opened = open(
                everyDevice ? device::DeviceSearch::everyDevice : device::DeviceSearch::defaultOnly,
                told, lastCost);
            if (!opened) {
                return;
            }
            auto& device = *opened;
            if (device) {
                threads_.raiseLibraryThreads(libraryPriority());
                name = (*device)->name();
                proven_ = false;
                freshFrames_ = 0;
                fresh_.store(streamOn(std::move(device).value()).release());
                signals_->mixer.ring(clock_);
                break;
            }
            if (!told) {
                // A device to be opened with a longer buffer that will not open is lost after
                // all.
                events_.soundLost(device.error().text);
                told = true;
            }
        }
        if (!sleepUntil([&] { return proven_.load() || lost_.load() != nullptr; })) {
            return;
        }
        if (proven_.load()) {
            attempts = 0;
            lastSearch.reset();
            if (told) {
                told = false;
                events_.soundBack(name);
            }
        }
    }
}

}  // namespace tw::output
