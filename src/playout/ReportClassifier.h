// ReportClassifier: what each of the device's delay reports means for the estimate of when a
// frame is heard (noise to follow slowly, a move of the sound to step by, or neither yet); the
// mixer thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "core/Clock.h"

namespace tw::playout {

// What it takes at once, slowly, and never:
// - noise, slowly: a report within the resync bound that stays at the reports' level is
//   followed through the estimate's slow loop (16 s), slower still the more the reports have
//   scattered lately (up to 600 s). Reports wander by tenths of a millisecond (PulseAudio), by
//   milliseconds in a fresh stream's first seconds and for seconds after a stall (creeping by
//   up to 1.5 ms a second while the sound stays put), by tens of milliseconds through the pulse
//   plugin into PipeWire's pulse server: following them faster would move the beat with their
//   errors. In a stream's first second every report is such noise, to learn how far they stray.
// - a jump, at once: past the resync bound (20 ms, or four times the reports' remembered
//   scatter), with the first report after the device ran dry (frames were lost), or once the
//   reports have agreed on it for 0.3 s of frames (for 50 ms just after the device held the
//   mixer off: a stall's).
// - a step under the bound, by the report's step (not to the report: one that lay off the sound
//   before it lies so after it too), once it has shown itself to be the sound's:
//   - a stall's: of 1 ms or more, later, just after the device held the mixer off (a write that
//     blocked 12 ms longer than its frames last, or ran dry), from a report that had proved
//     steady (no stray for 2 s, or for a minute once one came after the stream's first second),
//     the reports then agreeing on it to 0.5 ms for 0.3 s. A sound server held off for 50 ms
//     moves the sound by up to 21 ms; left to the slow loop, the beat would stay that far off
//     its grid for a minute and a half;
//   - a moved stream's: of 2.5 ms or more, from a report so proved, agreed on for 0.6 s, while
//     the device kept its pace: a stream moved to another sink plays on at that sink's time, up
//     to a graph period away.
// - never: a report that strayed (left its level and came back, or went on moving), a smaller
//   step while the device kept its pace, or one toward earlier just after a hold-off (a stall
//   only delays the sound), is the report's own error: the sound did not move.
class ReportClassifier {
  public:
    using TimePoint = tw::TimePoint;

    enum class Meaning {
        // The stream's first second: noise, learnt and followed slowly.
        learning,
        // Within the report's usual scatter: followed slowly.
        noise,
        // Past the bound just after the device ran dry: stepped to at once.
        loss,
        // Past the bound, waiting for later reports to agree: nothing yet.
        jumpWaiting,
        // Past the bound and agreed on: stepped to.
        jump,
        // Off the reports' level, perhaps a step: the estimate stays where it is until known.
        offLevel,
        // A step under the bound that held: stepped by.
        step,
    };

    struct Verdict {
        Meaning meaning;
        // How far the estimate moves at once (ns): for loss, jump and step.
        double stepNanos = 0.0;
    };

    explicit ReportClassifier(unsigned rate);

    // Every look at the device, with or without a report: how long the device took for the
    // frames written since the last look says whether it held the mixer off.
    void looked(TimePoint now);
    // `frames` more were written.
    void wrote(std::size_t frames);
    // The device ran dry since the last report.
    void framesLost();

    // A report `error` ns off the estimate at `now`, `frames` written since the last one and
    // `written` since the stream began. Where the verdict moves the estimate, the classifier
    // takes it as moved: the reports now lie about the estimate as they did before.
    Verdict classify(TimePoint now, double error, std::size_t frames, double written);

    // How slowly the estimate follows noise: the slow loop's time, longer the more the reports
    // have scattered lately.
    double loopSeconds() const;

  private:
    // The rules, each with its constants beside it in the source.
    // The stream's first second, whose reports teach how far they stray.
    bool learning(double written) const;
    // How far off the estimate a report must lie to be a jump.
    double jumpBound() const;
    // The report has proved steady enough for a step under the bound to be the sound's.
    bool steady(double written) const;
    // The device held the mixer off (or ran dry) within `seconds` before `now`.
    bool heldOffWithin(TimePoint now, double seconds) const;
    // A report past the bound: followed once later ones agree for long enough.
    Verdict jumpPast(TimePoint now, double error, std::size_t frames);
    // A report at the reports' level: noise.
    bool atLevel(double error) const;
    // A report off its level back toward the estimate: the report mending itself.
    bool mending(double error, bool heldOff) const;
    // How long the reports must agree on a step, whether a stall (`stalled`) prompted it.
    static double confirmSeconds(bool stalled);
    // Whether a step that held, by `moved` ns, is the sound's.
    static bool soundMoved(bool stalled, double moved);

    // Takes a report `error` ns off the estimate, over `seconds` of frames, into noise_.
    void learnNoise(double error, double seconds);

    // What a report within the resync bound is: at the reports' level (noise to learn), or off
    // it, and then perhaps the last of a step that held, by which the sound moved `step` ns.
    struct Watched {
        bool offLevel = false;
        std::optional<double> step;
    };
    Watched watchSteps(TimePoint now, double error, double seconds, double written);
    // The report left its level and did not stay where it went: it is not trusted for a while.
    void stray(double written);
    // The estimate moved by a report's whole error: jumps and steps waited for are gone.
    void steppedTo();

    unsigned rate_;
    bool looked_ = false;
    bool lossReported_ = false;
    // How far the reports scatter: the variance (ns²) of their offsets from the estimate about
    // those offsets' mean, over the last few seconds; it starts at what a steady report
    // scatters.
    double noise_;
    double noiseMean_ = 0.0;
    // The most the reports have scattered lately, forgotten slowly: what trust is set by.
    double noiseRemembered_;
    // A report past the resync bound, waiting for later ones to agree before it is followed.
    struct Jump {
        double error;
        std::size_t frames;
    };
    std::optional<Jump> jump_;
    // The reports' offset from the estimate lately, which a step leaves.
    double level_ = 0.0;
    // A report off that level: when it left it, and since when the reports have agreed.
    struct Step {
        TimePoint left;
        TimePoint settled;
        double first;
        double sum;
        int count;
        // Whether it left the level toward later just after the device held the mixer off.
        bool heldOff;
        // The level it left.
        double from;
    };
    std::optional<Step> step_;
    // Frames since the report last strayed (or the stream began), and whether it ever did.
    std::size_t steadyFrames_ = 0;
    bool strayed_ = false;
    // When the device last took far longer for the frames written than they last, or ran dry.
    std::optional<TimePoint> heldOffAt_;
    TimePoint lastLook_{};
    std::size_t framesSinceLook_ = 0;
    // How much longer than their frames last the last looks came apart (ns), newest at
    // latenessNext_.
    std::array<double, 16> lateness_{};
    std::size_t latenessNext_ = 0;
};

}  // namespace tw::playout
