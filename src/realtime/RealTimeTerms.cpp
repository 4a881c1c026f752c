#include "realtime/RealTimeTerms.h"

#include <algorithm>

namespace tw::realtime {

int priorityToAsk(int wanted, std::int64_t mostGranted) {
    if (wanted <= 0 || mostGranted <= 0) {
        return 0;
    }
    return static_cast<int>(std::min<std::int64_t>(wanted, mostGranted));
}

std::optional<rlimit> rtTimeLimitWithin(rlimit current, std::int64_t mostAllowedUs) {
    if (mostAllowedUs <= 0) {
        return std::nullopt;
    }
    // RLIM_INFINITY is the largest value: an unlimited value comes down like any other.
    const auto most = static_cast<rlim_t>(mostAllowedUs);
    return rlimit{std::min(current.rlim_cur, most), std::min(current.rlim_max, most)};
}

}  // namespace tw::realtime
