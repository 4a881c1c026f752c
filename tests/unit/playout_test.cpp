// Which of the device's reports the playout takes: only one from a look that took no longer
// than looking takes.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "device/PcmDevice.h"
#include "playout/Playout.h"

namespace tw::playout {
namespace {

using namespace std::chrono_literals;
using TimePoint = Playout::TimePoint;

constexpr unsigned rate = 44100;
constexpr std::size_t period = 1024;
constexpr std::size_t buffer = 2048;

std::chrono::nanoseconds framesLast(double frames) {
    return std::chrono::nanoseconds(static_cast<long long>(frames * 1e9 / rate));
}

// A device of which the playout reads only its shape; the looks are the test's.
class Shape final : public device::PcmDevice {
  public:
    Result<Written, device::DeviceLoss> write(std::span<const float> /*samples*/) override {
        return Written{};
    }
    std::optional<Status> status() override { return std::nullopt; }
    Result<void, device::DeviceLoss> rest() override { return {}; }
    Result<void, device::DeviceLoss> wake() override { return {}; }
    std::size_t periodFrames() const override { return period; }
    std::size_t bufferFrames() const override { return buffer; }
    std::size_t primeFrames() const override { return buffer; }
    unsigned rate() const override { return playout::rate; }
    const std::string& name() const override { return name_; }

  private:
    std::string name_ = "shape";
};

struct Look {
    const char* name;
    // How long the look at the device took.
    std::chrono::microseconds took;
    bool taken;
};

void PrintTo(const Look& look, std::ostream* out) {
    *out << look.name;
}

class PlayoutLookTest : public ::testing::TestWithParam<Look> {};

TEST_P(PlayoutLookTest, TakesAReportOnlyFromALookThatTookNoLongerThanLooking) {
    const Shape shape;
    Playout playout(shape);
    const TimePoint first = TimePoint{} + 1h;
    device::PcmDevice::Status status;
    status.at = first;
    status.delayFrames = 0;
    EXPECT_EQ(playout.nextFrameHeard(status, first - 10us, first), first);
    playout.wrote(period, 0, {});
    // A period later the stream, not yet running, says its next frame is heard 10 ms later
    // than the frames written count: a fresh stream's report is taken whole, where it is taken.
    const TimePoint second = first + framesLast(period);
    status.at = second;
    status.delayFrames = 441;
    const auto heard = playout.nextFrameHeard(status, second - GetParam().took, second);
    const double laterThanCounted =
        std::chrono::duration<double, std::milli>(heard - second).count();
    EXPECT_NEAR(laterThanCounted, GetParam().taken ? 10.0 : 0.0, 0.01);
}

// Looking takes microseconds; a look that took far longer was preempted, and its report belongs
// to no moment the playout knows.
INSTANTIATE_TEST_SUITE_P(Looks, PlayoutLookTest,
                         ::testing::Values(Look{"Quick", 100us, true},
                                           Look{"Preempted", 500us, false}));

}  // namespace
}  // namespace tw::playout
