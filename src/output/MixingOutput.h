// MixingOutput: the AudioOutput over any PcmDevice, with its mixer, refill and device threads;
// its public calls from any thread. The mixer runs real-time and takes no lock: players reach it
// through atomics and single-writer rings, devices through an atomic hand-over, and it allocates,
// frees and signals nothing but what a period needs; the refill thread reads sources and frees
// what the mixer let go of, and the device thread has devices opened and closed, on a thread of
// the library's calls, since a frozen sound server may hold them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "core/Clock.h"
#include "core/PcmFormat.h"
#include "core/Threads.h"
#include "core/WakeWord.h"
#include "device/PcmDevice.h"
#include "output/AudioOutput.h"
#include "output/LibraryCalls.h"
#include "output/OutputPlayer.h"
#include "playout/Playout.h"
#include "playout/VoidTimeline.h"

namespace tw::output {

class MixingOutput final : public AudioOutput {
  public:
    using TimePoint = tw::TimePoint;
    // Opens a device anew, asking for a buffer of so many frames.
    using Reopener = std::function<Result<std::unique_ptr<device::PcmDevice>>(
        std::size_t bufferFrames, device::DeviceSearch search)>;

    // What the processor has spent on the process so far: an open's cost is read across it, so
    // that the threads a plugin starts for it count too.
    using CpuTime = std::function<std::chrono::nanoseconds()>;

    // Starts mixing onto `device`, opened with a buffer of `bufferFrames` asked for, at once,
    // players' PCM in `format`, on threads of `threads`; `clock`, whose time players are told
    // to start at, and `events` must outlive the output. `cpuTime` is the process's own, but
    // where a test's other threads would be counted as the open's cost.
    MixingOutput(std::unique_ptr<device::PcmDevice> device, std::size_t bufferFrames,
                 Reopener reopen, const PcmFormat& format, Clock& clock, Threads& threads,
                 DeviceEvents& events, CpuTime cpuTime = processCpuTime);
    // Waits for its threads, but not for an open or close the library holds.
    ~MixingOutput() override;
    MixingOutput(const MixingOutput&) = delete;
    MixingOutput& operator=(const MixingOutput&) = delete;

    std::shared_ptr<Player> createPlayer(PcmSource& source) override;

    // Blocks until the device has shown what it needs before a sound is asked of it, or until
    // `deadline`: its stream has played for warmUp, after growing its buffer where a long graph
    // cycle asks for it; or the device was lost (the sound is then the device thread's to bring
    // back). A stream grown for a long cycle then plays the first beat of a tempo that comes at
    // once. Any thread but the output's own.
    void awaitWarm(TimePoint deadline);
    bool warmedUp() const { return warm_.load(); }
    // Long enough for a device that wants a longer buffer to have run dry twice (a graph of 4096
    // frames at 48 kHz runs dry every 85 ms); short enough not to hold the start up.
    static constexpr std::chrono::milliseconds warmUp{300};
    std::chrono::nanoseconds lead() const override { return playout_.lead(); }
    void expectPlays(bool coming) override;

    // How long the output streams silence, with nothing playing or expected, before it rests.
    static constexpr std::chrono::seconds restAfter{2};
    // After a device is lost, a new one is tried at once, then after each of these in turn,
    // then as often as the last for as long as a sound server takes to restart: the sound is
    // back within a second of the server's return (the try after it, a quarter second at most,
    // the stream's start and its lead, and the beat's next due time, half a second on at 120
    // bpm; tried twice a second, a server back just after a try was heard 1.2 s later). While
    // the server is away that costs the pulse plugin's opens under 0.4 % of a core and the own
    // plugin's some 3 %, for those five seconds. After that, at most once a second, and no
    // more of a core than the share, half of what the client may cost while the sound is away
    // (an open of PipeWire's own plugin costs some 8 ms of the processor, then tried every 8 s;
    // one of the pulse plugin's under 1 ms, every second). The start-up's whole search, with its
    // listed devices, at the first attempt and then every so often; ALSA's "default" alone in
    // between.
    static constexpr std::array<std::chrono::milliseconds, 2> retryDelays{
        std::chrono::milliseconds(100), std::chrono::milliseconds(250)};
    static constexpr std::chrono::seconds promptFor{5};
    static constexpr std::chrono::seconds slowRetry{1};
    static constexpr double retryShare = 0.001;
    static constexpr std::chrono::seconds searchEvery{10};
    static constexpr std::size_t mostPlayers = 16;
    // How long a device opened anew must play before the sound counts as back.
    static constexpr std::chrono::milliseconds provenAfter{500};
    // An open (with the close before it) that has not returned by then counts as a loss, told
    // once, while the device thread waits on for it: nothing plays meanwhile. An open of a
    // server that answers takes milliseconds; the pulse plugin's waits for a frozen server for
    // as long as it is frozen, and so does its close (its drop waits for the server to stop the
    // stream).
    static constexpr std::chrono::seconds answerWithin{2};
    // A device that runs dry in this many of the last writes (a second or two), and took more
    // than a period at once meanwhile, is opened anew with a buffer of two of what it takes (a
    // graph-driven sound server's cycle, with a little to spare); one that runs dry in this many
    // more, with twice its buffer; either, with at least two of the longest it held a write and
    // a sixteenth more, where that is longer than a period (the cycle again). Up to this many
    // frames.
    static constexpr std::size_t writesWatched = 64;
    static constexpr unsigned underrunsToRegrow = 2;
    static constexpr unsigned underrunsToDouble = 4;
    static constexpr std::size_t mostBufferFrames = 32768;
    // A device that held its writes for more than this share of the buffer, a cycle of its own
    // each, wants a buffer of two such cycles. A write waits for a period's room anyway, half
    // the buffer (measured 0.46 to 0.57 through PipeWire's own plugin at graph periods of 256
    // and 1024 frames); a graph period of 2048 frames holds it for 0.92.
    static constexpr double longCycleShare = 0.75;

  private:
    // A device and the period the mixer mixes for it, handed whole between the device thread,
    // which makes and closes them, and the mixer, which plays them.
    struct Stream {
        std::unique_ptr<device::PcmDevice> device;
        std::vector<float> period;
        device::DeviceLoss loss;
        // Handed back not lost but to be opened anew with a buffer this long (0: lost).
        std::size_t regrowTo = 0;
    };
    static std::unique_ptr<Stream> streamOn(std::unique_ptr<device::PcmDevice> device);

    void runMixer();
    void runRefill();
    void runDevice();
    // Device thread: opens a device on the library's thread, waiting answerWithin before the
    // user is told (once, through `told`); nothing when the output quits first.
    std::optional<Result<std::unique_ptr<device::PcmDevice>>> open(device::DeviceSearch search,
                                                                   bool& told,
                                                                   std::chrono::nanoseconds& cost);

    // Mixer thread.
    bool busy();
    void mixPass(std::span<float> period, TimePoint firstFrameHeard, playout::Starts starts,
                 bool cut);
    void lose(device::DeviceLoss loss);
    void markWarm();
    // Mixer thread: the device's cycle, as its writes were held, is too long for a buffer of
    // `buffer` frames.
    bool cyclesOutgrow(std::size_t buffer) const;
    // The real-time priority the sound library's threads are given (0: none).
    int libraryPriority() const;
    // Mixer thread: what a write came to; hands the stream back to be opened with a longer
    // buffer once the device has shown that it needs one.
    void watchTakes(const device::PcmDevice::Written& written);
    void handBack();
    bool takeFresh();
    void waitUntilBusy(bool orDevice);
    // Mixer thread: `visit` is called with every player in the mix. The mixer reads the players'
    // places only inside such a pass, so a place emptied between two passes is free of it.
    template <class Visit>
    void forEachPlayer(Visit visit);

    // Refill thread: closed players leave the mix, and their storage goes once the mixer's pass
    // that may still use them is over.
    void reclaimClosed();
    void awaitPassEnd();

    static std::chrono::nanoseconds processCpuTime();
    // Device thread: sleeps until `done` holds or the output quits; false when it quits.
    template <class Done>
    bool sleepUntil(Done done, TimePoint deadline = TimePoint::max());

    const PcmFormat format_;
    Clock& clock_;
    Threads& threads_;
    DeviceEvents& events_;
    const Reopener reopen_;
    const CpuTime cpuTime_;
    // The device thread's, once the output runs: what a device is opened with.
    std::size_t askedBuffer_;
    const std::shared_ptr<OutputSignals> signals_;

    // The mixer's own while it plays one; handed to the device thread when lost.
    std::unique_ptr<Stream> current_;
    playout::Playout playout_;
    // Without a device the mixer goes on in time, mixing into nothing: sounds play out unheard,
    // and a beat whose moment passes is not played late once a device is back.
    playout::VoidTimeline void_;
    std::vector<float> voidPeriodBuffer_;
    std::atomic<Stream*> fresh_{nullptr};
    std::atomic<Stream*> lost_{nullptr};
    // The fresh stream has played for provenAfter: the sound is back. The frames it took so far
    // are the mixer's count, set by the device thread before it hands the stream over.
    std::atomic<bool> proven_{true};
    std::size_t freshFrames_ = 0;
    WakeWord deviceWord_;
    // The device thread's; after deviceWord_, which it rings.
    LibraryCalls calls_;
    std::atomic<bool> expecting_{false};
    // The mixer's real-time priority, once it runs (0: none): the sound library's own threads,
    // on which the mixer's writes wait, run just below it.
    std::atomic<int> mixerPriority_{0};
    // The mixer's: which of the last writes ran dry (a bit each, the newest lowest), and the
    // most the device took at once in them.
    std::uint64_t dryWrites_ = 0;
    // The mixer's: frames written to the current stream while the output warms up.
    std::size_t warmingFrames_ = 0;
    std::atomic<bool> warm_{false};
    WakeWord warmWord_;
    std::size_t largestTake_ = 0;
    std::size_t largestTakeAge_ = 0;
    // How long the device held each of the last writes since the stream flowed, in frames, and
    // the least and the most of them (0 until there are as many): every write held for a cycle.
    std::array<std::size_t, 8> recentHolds_{};
    std::size_t heldWrites_ = 0;
    std::size_t cycle_ = 0;
    std::size_t longestCycle_ = 0;

    std::array<std::atomic<OutputPlayer*>, mostPlayers> places_{};
    // Odd while the mixer is inside a pass over the players.
    std::atomic<std::uint32_t> passes_{0};
    WakeWord passEnded_;
    // The players the output keeps alive until they leave the mix; normal threads only.
    std::mutex ownedMutex_;
    std::vector<std::shared_ptr<OutputPlayer>> owned_;

    std::atomic<bool> quitting_{false};
    // Last, so the threads start once everything they use exists.
    std::thread refillThread_;
    std::thread deviceThread_;
    std::thread mixerThread_;
};

}  // namespace tw::output
