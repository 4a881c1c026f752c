// RealTimeTerms: what to ask the real-time broker for and what limit to set before, from the
// terms it states; pure, any thread.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <optional>

namespace tw::realtime {

// The priority to ask for: `wanted`, capped at `mostGranted`, the highest the broker hands out
// (it refuses any request above it); 0 where it hands out none.
int priorityToAsk(int wanted, std::int64_t mostGranted);

// The limit on the processor time a real-time thread may use without blocking (in µs) that the
// process must hold before the broker grants it anything: `current` where both of its values are
// within `mostAllowedUs` already, else each brought down to it; none where the broker allows no
// time at all. The limit is the broker's safety: a thread of ours caught in a loop at real time
// is stopped by the kernel instead of holding a core from everything else.
std::optional<rlimit> rtTimeLimitWithin(rlimit current, std::int64_t mostAllowedUs);

}  // namespace tw::realtime
