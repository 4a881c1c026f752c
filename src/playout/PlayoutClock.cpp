#include "playout/PlayoutClock.h"

namespace tw::playout {

PlayoutClock::PlayoutClock(unsigned rate, std::size_t primeFrames)
    : primeFrames_(primeFrames), estimate_(rate), classifier_(rate) {}

PlayoutClock::TimePoint PlayoutClock::nextFrameHeard(TimePoint now, std::optional<long> delayFrames,
                                                     bool running) {
    classifier_.looked(now);
    if (!estimate_.anchored()) {
        estimate_.anchor(now, delayFrames.value_or(0));
    } else if (delayFrames && anchoring_) {
        // Reports from before the stream ran (nothing queued yet, or queued but not started)
        // lie by milliseconds on some servers, and so may one read just as the write that
        // filled the buffer to its prime started it; the first one from a running stream
        // written past its prime does not. A device that never says it runs has run once it
        // took two primes.
        estimate_.anchor(now, *delayFrames);
        const auto prime = static_cast<double>(primeFrames_);
        anchoring_ = !(running && framesWritten_ > prime) && framesWritten_ <= 2.0 * prime;
        framesSinceReport_ = 0;
    } else if (delayFrames && framesSinceReport_ > 0) {
        const double error = estimate_.errorOf(now, *delayFrames);
        const auto verdict = classifier_.classify(now, error, framesSinceReport_, framesWritten_);
        using Meaning = ReportClassifier::Meaning;
        switch (verdict.meaning) {
            case Meaning::learning:
            case Meaning::noise:
                estimate_.follow(error, framesSinceReport_, classifier_.loopSeconds());
                break;
            case Meaning::loss:
            case Meaning::jump:
            case Meaning::step:
                estimate_.stepBy(verdict.stepNanos);
                break;
            case Meaning::jumpWaiting:
            case Meaning::offLevel:
                break;
        }
        framesSinceReport_ = 0;
    }
    return estimate_.nextFrameHeard();
}

void PlayoutClock::advance(std::size_t frames) {
    estimate_.advance(frames);
    classifier_.wrote(frames);
    framesSinceReport_ += frames;
    framesWritten_ += static_cast<double>(frames);
}

}  // namespace tw::playout
