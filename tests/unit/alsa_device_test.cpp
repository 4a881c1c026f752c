// Choosing the sound device, with the system's devices replaced by a scripted opener.
#include "device/AlsaDevice.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

namespace tw::device {
namespace {

// Every candidate reports that another program holds it, but those in `opening`, which open as
// ALSA's "null" device; each attempt is recorded with its mode.
struct ScriptedOpener {
    std::set<std::string> opening;
    std::vector<std::pair<std::string, int>> attempts;

    AlsaDevice::Opener opener() {
        return [this](snd_pcm_t** pcm, const std::string& name, int mode) {
            attempts.emplace_back(name, mode);
            if (opening.count(name) == 0) {
                return -EBUSY;
            }
            return AlsaDevice::openSystemPcm(pcm, "null", mode);
        };
    }

    bool everyAttemptNonBlocking() const {
        for (const auto& [name, mode] : attempts) {
            if ((mode & SND_PCM_NONBLOCK) == 0) {
                return false;
            }
        }
        return !attempts.empty();
    }
};

TEST(AlsaDevice, SkipsABusyDeviceAtOnceAndTakesTheNext) {
    ScriptedOpener script{{"plug:default"}, {}};
    auto device = AlsaDevice::open(44100, 2048, script.opener());
    ASSERT_TRUE(device) << device.error().text;
    EXPECT_EQ((*device)->name(), "plug:default");
    ASSERT_EQ(script.attempts.size(), 2U);
    EXPECT_EQ(script.attempts[0].first, "default");
    EXPECT_TRUE(script.everyAttemptNonBlocking());
}

TEST(AlsaDevice, NamesEveryBusyDeviceWhenNoneIsFree) {
    ScriptedOpener script;
    auto device = AlsaDevice::open(44100, 2048, script.opener());
    ASSERT_FALSE(device);
    const std::string busy = snd_strerror(-EBUSY);
    EXPECT_EQ(device.error().text.rfind(
                  "no usable sound device (default: " + busy + "; plug:default: " + busy, 0),
              0U)
        << device.error().text;
    EXPECT_TRUE(script.everyAttemptNonBlocking());
}

}  // namespace
}  // namespace tw::device
