// Threads: how the client's threads are started, named and scheduled, chosen once by the driver;
// any thread may start one.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/RealTimeGrant.h"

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

    // Raises the threads a library started in this process (named by the library, not started
    // here) to real time at `priority`, where that is granted; those already real time stay as
    // they are. A real-time thread that waits on such a thread inside the library (the pulse
    // plugin's own loop holds the lock its writes take, and sends what they write) then waits
    // no longer than the work takes, however busy the machine. Any thread, once the library has
    // started them.
    virtual void raiseLibraryThreads(int priority) { (void)priority; }

    // The real-time priority the calling thread runs at, or 0 where it runs as any other. Asked
    // of the kernel: the thread library remembers only what was set through itself, and a grant
    // from outside the process does not go through it.
    static int callersRealTimePriority() {
        const int policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
        sched_param param{};
        if ((policy != SCHED_FIFO && policy != SCHED_RR) || sched_getparam(0, &param) != 0) {
            return 0;
        }
        return param.sched_priority;
    }
};

// The platform's threads. Real time is FIFO at a modest priority (above every ordinary thread,
// below what the system runs real-time for itself), capped without privilege by the limit for
// real-time priority that audio groups are given; where that limit grants none, asked of `grant`
// (a desktop's broker of real time) where there is one; where it is not granted at all the
// thread runs as any other, silently.
class SystemThreads final : public Threads {
  public:
    static constexpr int realTimePriority = 10;

    SystemThreads() = default;
    explicit SystemThreads(RealTimeGrant& grant) : grant_(&grant) {}

    std::thread start(const char* name, Schedule schedule, std::function<void()> body) override {
        return std::thread([name, schedule, grant = grant_, body = std::move(body)] {
            // A real-time thread is named once its scheduling is settled, so whoever finds it by
            // its name sees it as it runs; an ordinary one at once, so that it is never taken for
            // a library's (see raiseLibraryThreads).
            if (schedule == Schedule::realTime) {
                askForRealTime(grant);
            }
            pthread_setname_np(pthread_self(), name);
            body();
        });
    }

    void raiseLibraryThreads(int priority) override {
        if (priority <= 0) {
            return;
        }
        const std::string own = nameOf("/proc/self");
        std::error_code failed;
        std::filesystem::directory_iterator tasks("/proc/self/task", failed);
        if (failed || own.empty()) {
            return;
        }
        const pid_t process = getpid();
        for (const auto& entry : tasks) {
            const std::string id = entry.path().filename().string();
            pid_t task = 0;
            const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), task);
            if (error != std::errc{} || end != id.data() + id.size() || task == process) {
                continue;
            }
            // Ours are named "tw-..."; one that still carries the process's name is ours being
            // started, or a library's left unnamed: either way not known to be a library's.
            const std::string name = nameOf(entry.path().string());
            if (name.empty() || name == own || name.rfind("tw-", 0) == 0 ||
                sched_getscheduler(task) != SCHED_OTHER) {
                continue;
            }
            sched_param param{};
            param.sched_priority = priority;
            if (sched_setscheduler(task, SCHED_FIFO, &param) != 0 && grant_ != nullptr) {
                (void)grant_->grant(task, priority);
            }
        }
    }

  private:
    // The name the kernel holds in `task`/comm (a directory under /proc), or nothing.
    static std::string nameOf(const std::string& task) {
        std::ifstream comm(task + "/comm");
        std::string name;
        std::getline(comm, name);
        return name;
    }

    static void askForRealTime(RealTimeGrant* grant) {
        sched_param param{};
        param.sched_priority = realTimePriority;
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) {
            return;
        }
        rlimit limit{};
        if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0) {
            if (limit.rlim_cur < static_cast<rlim_t>(realTimePriority)) {
                param.sched_priority = static_cast<int>(limit.rlim_cur);
            }
            if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) {
                return;
            }
        }
        if (grant != nullptr) {
            (void)grant->grant(gettid(), realTimePriority);
        }
    }

    RealTimeGrant* grant_ = nullptr;
};

}  // namespace tw
