#include "playout/ReportClassifier.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

namespace tw::playout {

namespace {

// The sound server's delay report wanders by tenths of a millisecond, and by milliseconds in a
// stream's first seconds, while the frames written are exact. So the estimate counts frames and
// follows the report through a loop this slow, which also learns how fast the device's clock runs
// against the steady clock: neighbouring starts stay exact, and the drift leaves no lag.
constexpr double followSeconds = 16.0;

// Some sound servers' reports are far worse: through the pulse plugin into a graph-based server
// the report ramps away by tens of milliseconds a second and snaps back, more the longer the
// graph's period, while the sound itself runs exactly on the frame count. How far the reports
// have scattered over the last few seconds says how far to trust them: reports that scatter
// more than this are followed that many times more slowly, up to the slowest loop.
constexpr double steadyNoiseNanos = 2e6;
constexpr double noiseSeconds = 4.0;
constexpr double slowestFollowSeconds = 600.0;
// Such a report also rests for seconds between its swings: how far it has scattered is
// remembered for about this long, so that a calm spell does not make the next swing look like
// a jump to follow.
constexpr double noiseMemorySeconds = 60.0;

// A report this far from the count, and far outside how much reports stray anyway, means frames
// were lost or inserted (an underrun, a stall): step to it, or the beat would stay that far off
// its grid for many seconds. The bound is wide because the sound server's report is poor for the
// first seconds of a stream: it lies up to 8 ms off the frames heard (seen in recordings whose
// sound ran on without a break) and creeps back by up to 4 ms a second; a bound inside that turns
// the creep into a step of the beat. A smaller move is stepped to only where the stream shows it
// to be the sound's (see stepNanos); else the slow loop takes it back.
constexpr double resyncNanos = 20e6;
constexpr double jumpSigmas = 4.0;

// A lost or inserted stretch stays, while a report that strays past the bound may swing back.
// So a jump is followed once the reports have agreed on it, to this much, for this long. A loss
// the device reports is followed at once (see framesLost).
// Long enough for a ramp to leave its first report by more than the agreement: through the pulse
// plugin into PipeWire's pulse server at a graph period of 4096 frames the report ramps by tens
// of ms a second, two reports a period apart agreeing to 2 ms, and snaps back by 50 ms and more,
// while the sound runs on the frame count (a stall cannot tell it apart there: every write waits
// for the graph's 85 ms cycle). A sound that moved for good (a stall, a stream moved to a headset
// that queues 200 ms more) holds where it went.
constexpr double jumpAgreementNanos = 2e6;
constexpr double jumpConfirmSeconds = 0.3;
// Where the device held the mixer off just before (see heldOffNanos), the jump is the stall's,
// and the next click must not wait for it: as long as a few reports take.
constexpr double stalledJumpConfirmSeconds = 0.05;

// How far a stream's reports stray is learnt over its first second, before any departure counts
// as a jump: until then every report is noise to be learnt and followed slowly.
constexpr double learnSeconds = 1.0;

// A sound server held off for a moment (a machine busy elsewhere) plays every later frame later
// by what it does not catch up: PulseAudio held off for 50 ms by 1 to 21 ms, for 10 or 20 ms by
// nothing (measured). Its report says so at once, by a step from one report to the next. Left to
// the slow loop a move under the resync bound keeps the beat off its grid for a minute and more,
// so it is followed once it has shown itself to be one: a report that leaves the level of the
// reports before it by more than this (a smaller move is left to the loop), away from the
// estimate ...
constexpr double stepNanos = 1e6;
// ... whose reports then agree to this for this long (a fresh stream's report that jumps and
// creeps back, by up to 4 ms a second, is no step), ...
constexpr double stepAgreementNanos = 0.5e6;
constexpr double stepConfirmSeconds = 0.3;
// ... within this long of leaving the level (a departure still moving then is no step), ...
constexpr double stepGiveUpSeconds = 1.0;
// ... having left it at most this long after the device held the mixer off: took this much
// longer for a write than its frames last (seen: 45 to 145 ms with the server held off for 50
// to 150 ms; PulseAudio held off for 20 ms moves the sound by 1.6 ms, and holds the writes
// some 20 ms), or ran dry. Where the device kept its pace the sound kept its place, whatever
// the report did: through the pulse plugin into PipeWire's pulse server with a graph period of
// 256 frames the report steps by 0.6 to 1.5 ms and back every few seconds, as steady as
// PulseAudio's between the steps. A mixer late by itself (no real-time scheduling on a busy
// machine) can pass this bound too, but then follows only a step that the report then shows
// steadily, which PulseAudio's does not unless the sound moved.
constexpr double heldOffNanos = 12e6;
constexpr double heldOffSeconds = 0.5;
// A stream moved to another sink, or one whose sink was removed and its stream moved, plays on at
// the new sink's own time: PipeWire moves it by up to a graph period (3 to 20 ms seen), without a
// stall, and its report says so. So a step the device did not prompt is followed too where it is
// as large as this (the pulse route's steps and back are 0.6 to 1.5 ms, a report's mending after
// a stall 1 to 2 ms) and holds for this long.
constexpr double unpromptedStepNanos = 2.5e6;
constexpr double unpromptedConfirmSeconds = 0.6;
// The level: the reports' offset from the estimate over about this long.
constexpr double levelSeconds = 0.25;
// And only from a report that has proved steady: one that has not left its level, but by a step,
// for this long. A report that left it after the stream's first second and came back, or went on
// moving (a stray: through the pulse plugin into PipeWire's pulse server the report ramps by some
// 10 ms a second and jumps by 3 to 20 ms from then on, while the sound runs on the frame count),
// must then stay steady for noiseMemorySeconds before it is trusted so again.
constexpr double steadySeconds = 2.0;

}  // namespace

ReportClassifier::ReportClassifier(unsigned rate)
    : rate_(rate), noise_(steadyNoiseNanos * steadyNoiseNanos), noiseRemembered_(noise_) {}

void ReportClassifier::looked(TimePoint now) {
    const double passed =
        looked_ ? static_cast<double>(std::chrono::nanoseconds(now - lastLook_).count()) : 0.0;
    const double played = static_cast<double>(framesSinceLook_) * 1e9 / static_cast<double>(rate_);
    // Over the last few looks, not the last one alone: a device whose own cycle is longer than
    // the mixer's period (a graph of 4096 frames takes 85 ms of frames at once) lets the mixer
    // write a few periods at once and then waits a cycle, every cycle; a stall leaves the time
    // ahead of the frames for good.
    lateness_[latenessNext_] = passed - played;
    latenessNext_ = (latenessNext_ + 1) % lateness_.size();
    double behind = 0.0;
    for (const double late : lateness_) {
        behind += late;
    }
    if (lossReported_ || behind > heldOffNanos) {
        heldOffAt_ = now;
    }
    looked_ = true;
    lastLook_ = now;
    framesSinceLook_ = 0;
}

void ReportClassifier::wrote(std::size_t frames) {
    framesSinceLook_ += frames;
}

void ReportClassifier::framesLost() {
    lossReported_ = true;
}

bool ReportClassifier::learning(double written) const {
    return written < learnSeconds * rate_;
}

double ReportClassifier::jumpBound() const {
    return std::max(resyncNanos, jumpSigmas * std::sqrt(noiseRemembered_));
}

bool ReportClassifier::steady(double written) const {
    return !learning(written) && static_cast<double>(steadyFrames_) >=
                                     (strayed_ ? noiseMemorySeconds : steadySeconds) * rate_;
}

bool ReportClassifier::heldOffWithin(TimePoint now, double seconds) const {
    return heldOffAt_ && now - *heldOffAt_ <= std::chrono::duration<double>(seconds);
}

double ReportClassifier::loopSeconds() const {
    return std::clamp(followSeconds * std::sqrt(noiseRemembered_) / steadyNoiseNanos, followSeconds,
                      slowestFollowSeconds);
}

ReportClassifier::Verdict ReportClassifier::classify(TimePoint now, double error,
                                                     std::size_t frames, double written) {
    const double seconds = static_cast<double>(frames) / static_cast<double>(rate_);
    const bool first = learning(written);
    const double bound = jumpBound();
    const bool trusted = steady(written);
    steadyFrames_ += frames;
    // A loss inside the bound is followed as a stall is (see heldOffAt_).
    const bool lost = std::exchange(lossReported_, false);
    if (first && !lost) {
        watchSteps(now, error, seconds, written);
        learnNoise(error, seconds);
        return {Meaning::learning};
    }
    if (std::abs(error) > bound && lost) {
        // The device said it ran dry: the jump is real, no need to wait for agreement.
        steppedTo();
        return {Meaning::loss, error};
    }
    if (std::abs(error) > bound) {
        return jumpPast(now, error, frames);
    }
    jump_.reset();
    const auto seen = watchSteps(now, error, seconds, written);
    if (trusted && seen.offLevel) {
        // Perhaps a step: the estimate stays where it was until it is known, and then moves by
        // it at once if it is one; the reports lie about the estimate as they did before it.
        if (!seen.step) {
            return {Meaning::offLevel};
        }
        const double from = level_ - *seen.step;
        steppedTo();
        level_ = from;
        return {Meaning::step, *seen.step};
    }
    // What strays within the bound is the reports' noise; a jump is not.
    learnNoise(error, seconds);
    return {Meaning::noise};
}

ReportClassifier::Verdict ReportClassifier::jumpPast(TimePoint now, double error,
                                                     std::size_t frames) {
    if (!jump_ || std::abs(error - jump_->error) > jumpAgreementNanos) {
        jump_ = Jump{error, 0};
    } else {
        jump_->frames += frames;
    }
    const double confirm =
        heldOffWithin(now, heldOffSeconds) ? stalledJumpConfirmSeconds : jumpConfirmSeconds;
    if (static_cast<double>(jump_->frames) < confirm * rate_) {
        return {Meaning::jumpWaiting};
    }
    steppedTo();
    return {Meaning::jump, error};
}

void ReportClassifier::learnNoise(double error, double seconds) {
    // The scatter about the reports' own recent mean, not their distance from the estimate: a
    // steady offset is a jump to follow, not noise.
    const double weight = std::min(1.0, seconds / noiseSeconds);
    const double off = error - noiseMean_;
    noiseMean_ += weight * off;
    noise_ = (1.0 - weight) * (noise_ + weight * off * off);
    noiseRemembered_ = std::max(noise_, noiseRemembered_ * std::exp(-seconds / noiseMemorySeconds));
}

bool ReportClassifier::atLevel(double error) const {
    return std::abs(error - level_) <= stepNanos;
}

bool ReportClassifier::mending(double error, bool heldOff) const {
    // Back toward the estimate: after a stall PulseAudio's report creeps away from the sound, by
    // up to 1.5 ms a second while the sound stays put, and snaps back toward it by a millisecond
    // or two (measured): the report mending itself. Mending goes back toward the sound, not past
    // it: a report that lay early and now lies later than the estimate, just after the device
    // held the mixer off, shows a stall that delayed the sound (in a fresh stream PulseAudio's
    // report lies a millisecond or so early, seen before a stall that delayed the sound by
    // 1.5 ms and the report by 1.8 ms).
    return std::abs(error) < std::abs(level_) && !(heldOff && level_ < 0.0 && error > 0.0);
}

bool ReportClassifier::soundMoved(bool stalled, double moved) {
    // Where the device kept its pace and the step is small, the report moved, the sound did not.
    return stalled || std::abs(moved) >= unpromptedStepNanos;
}

double ReportClassifier::confirmSeconds(bool stalled) {
    return stalled ? stepConfirmSeconds : unpromptedConfirmSeconds;
}

ReportClassifier::Watched ReportClassifier::watchSteps(TimePoint now, double error, double seconds,
                                                       double written) {
    const bool level = atLevel(error);
    if (step_ && level) {
        // Back where it was: a swing, not a step.
        stray(written);
    } else if (step_ && now - step_->left > std::chrono::duration<double>(stepGiveUpSeconds)) {
        // Still moving: no step either.
        stray(written);
        level_ = error;
        return {};
    }
    if (level) {
        level_ += std::min(1.0, seconds / levelSeconds) * (error - level_);
        return {};
    }
    const bool heldOff = heldOffWithin(now, heldOffSeconds);
    if (mending(error, heldOff)) {
        if (step_) {
            stray(written);
        }
        level_ = error;
        return {};
    }
    if (!step_) {
        // A stall only ever delays the sound: the frames it held back are heard later, none
        // sooner. A report that leaves its level toward earlier just after the device held the
        // mixer off is the report's own (PulseAudio's swings by a millisecond or so and back
        // within a second or two, seen after writes the server held) unless it moves as far
        // as a moved stream's.
        step_ = Step{now, now, error, 0.0, 0, heldOff && error > level_, level_};
    } else if (std::abs(error - step_->first) > stepAgreementNanos) {
        // Still on its way: the reports agree from here on, or not at all.
        step_->settled = now;
        step_->first = error;
        step_->sum = 0.0;
        step_->count = 0;
    }
    step_->sum += error;
    ++step_->count;
    if (now - step_->settled < std::chrono::duration<double>(confirmSeconds(step_->heldOff))) {
        return {true, std::nullopt};
    }
    // Where the reports agree the stream now is, from the estimate: it did not move while they
    // were waited for, or by the slow loop only where the report is not trusted.
    level_ = step_->sum / static_cast<double>(step_->count);
    const bool stalled = step_->heldOff;
    const double moved = level_ - step_->from;
    step_.reset();
    if (!soundMoved(stalled, moved)) {
        return {true, std::nullopt};
    }
    // The sound moved by the report's step, not to the report: one that lay off the sound
    // before it (a fresh stream's) lies so after it too.
    return {true, moved};
}

void ReportClassifier::stray(double written) {
    step_.reset();
    steadyFrames_ = 0;
    // A fresh stream's report settles over its first second (see learnSeconds): a stray then
    // says nothing yet of how the report will go on.
    strayed_ = strayed_ || !learning(written);
}

void ReportClassifier::steppedTo() {
    jump_.reset();
    step_.reset();
    // The reports now lie about the estimate, as they did about the one before.
    level_ = 0.0;
}

}  // namespace tw::playout
