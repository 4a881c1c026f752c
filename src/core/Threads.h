// Threads: how the client's threads are started, named and scheduled, chosen once by the driver;
// any thread may start one.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <functional>
#include <thread>
#include <utility>

namespace tw {

class Threads {
  public:
    enum class Schedule {
        normal,
        // For the one thread whose lateness is heard (the mixer's): real time where granted.
        realTime,
    };

    virtual ~Threads() = default;

    // Starts `body` on a new thread called `name` (at most 15 characters, for the tools that
    // list threads), scheduled so before it runs.
    virtual std::thread start(const char* name, Schedule schedule, std::function<void()> body) = 0;
};

// The platform's threads. Real time is FIFO at a modest priority (above every ordinary thread,
// below what the system runs real-time for itself), capped without privilege by the limit for
// real-time priority that audio groups are given; where it is not granted at all the thread runs
// as any other, silently.
class SystemThreads final : public Threads {
  public:
    static constexpr int realTimePriority = 10;

    std::thread start(const char* name, Schedule schedule, std::function<void()> body) override {
        return std::thread([name, schedule, body = std::move(body)] {
            if (schedule == Schedule::realTime) {
                askForRealTime();
            }
            // Named once its scheduling is settled: whoever finds it by its name sees it as it
            // runs.
            pthread_setname_np(pthread_self(), name);
            body();
        });
    }

  private:
    static void askForRealTime() {
        sched_param param{};
        param.sched_priority = realTimePriority;
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) {
            return;
        }
        rlimit limit{};
        if (getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == 0) {
            return;
        }
        if (limit.rlim_cur < static_cast<rlim_t>(realTimePriority)) {
            param.sched_priority = static_cast<int>(limit.rlim_cur);
        }
        (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    }
};

}  // namespace tw
