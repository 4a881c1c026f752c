/*
 * Checks how SystemThreads gets real-time scheduling: from the system where it is allowed,
 * otherwise by asking a RealTimeGrant. asPlainUser brings about the refusal, RecordingGrant notes
 * what was asked for, and LibraryThread supplies parked threads with chosen names for
 * raiseLibraryThreads to find. Tests that need real time itself skip where realTimeGranted finds
 * it refused.
 */
#include "core/Threads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/RealTimeGrant.h"

namespace {

// A thread as a library starts one: named by itself, not through Threads; it reports its id and
// waits until it is let go.
class LibraryThread {
  public:
    explicit LibraryThread(const char* name) {
        thread_ = std::thread([this, name] {
            // The name is set before the id is published, so the thread already carries it when
            // the constructor returns.
            pthread_setname_np(pthread_self(), name);
            std::unique_lock lock(mutex_);
            tid_ = static_cast<pid_t>(syscall(SYS_gettid));
            changed_.notify_all();
            // The one condition variable serves both directions: the constructor waits on it for
            // the id, this thread for done_. The wait also releases the mutex the constructor
            // needs to see the id.
            changed_.wait(lock, [this] { return done_; });
        });
        std::unique_lock lock(mutex_);
        // Once this wait ends, tid_ is not written again, which lets policy() and tid() read it
        // without the lock.
        changed_.wait(lock, [this] { return tid_ != 0; });
    }
    ~LibraryThread() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        // The join has to come before the members go: the thread still uses the mutex and the
        // condition variable, and destroying a joinable std::thread ends the process.
        thread_.join();
    }
    LibraryThread(const LibraryThread&) = delete;
    LibraryThread& operator=(const LibraryThread&) = delete;

    int policy() const { return sched_getscheduler(tid_); }
    pid_t tid() const { return tid_; }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    pid_t tid_ = 0;
    bool done_ = false;
    std::thread thread_;
};

// Tries on a short-lived thread, so a successful attempt leaves the caller's own scheduling as it
// was.
bool realTimeGranted() {
    bool granted = false;
    std::thread([&granted] {
        sched_param param{};
        param.sched_priority = 1;
        granted = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    }).join();
    return granted;
}

// Another party's grants of real time, as asked for; it grants nothing itself.
class RecordingGrant final : public tw::RealTimeGrant {
  public:
    using Ask = std::pair<pid_t, int>;

    int grant(pid_t thread, int priority) override {
        // The tests read asked() on a different thread from the one inside asPlainUser that causes
        // the requests.
        std::lock_guard lock(mutex_);
        asked_.emplace_back(thread, priority);
        return 0;
    }

    std::vector<Ask> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Ask> asked_;
};

// Tries on the calling thread itself, because the answer depends on that thread's capabilities,
// and on success goes back to SCHED_OTHER, which takes priority 0 alone.
bool mayTakeRealTime() {
    sched_param param{};
    param.sched_priority = 1;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
        return false;
    }
    param.sched_priority = 0;
    (void)pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    return true;
}

// Runs `body` on a thread of its own that may not take real time itself, as a plain user's: the
// process's limit for real-time priority 0 meanwhile, and the thread (and those it starts)
// without the capability that overrides it, which a thread may give up for itself alone.
void asPlainUser(const std::function<void()>& body) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_RTPRIO, &saved), 0);
    // Only the soft limit drops to 0. The hard limit stays, so the saved soft limit can be set
    // again without privilege.
    const rlimit none{0, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_RTPRIO, &none), 0);
    bool refused = false;
    std::thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        // Version 3 splits the capabilities over two 32-bit words. CAP_SYS_NICE is number 23, so
        // the macros pick word 0 and bit 23.
        std::vector<__user_cap_data_struct> data(_LINUX_CAPABILITY_U32S_3);
        if (syscall(SYS_capget, &header, data.data()) == 0) {
            data[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
            (void)syscall(SYS_capset, &header, data.data());
        }
        refused = !mayTakeRealTime();
        // The body runs only after the refusal is confirmed; otherwise its results would say
        // nothing about a plain user.
        if (refused) {
            body();
        }
    }).join();
    // The limit belongs to the whole process, so it is put back before the check below can leave
    // the function.
    ASSERT_EQ(setrlimit(RLIMIT_RTPRIO, &saved), 0);
    ASSERT_TRUE(refused) << "a thread without privilege was granted real time";
}

TEST(SystemThreadsTest, AsksTheGrantForARealTimeThreadTheSystemRefuses) {
    RecordingGrant grant;
    tw::SystemThreads threads(grant);
    // Written by the started thread and read after its join, so it needs no lock.
    pid_t started = 0;
    asPlainUser([&] {
        threads.start("tw-test", tw::Threads::Schedule::realTime, [&] { started = gettid(); })
            .join();
        threads.start("tw-plain", tw::Threads::Schedule::normal, [] {}).join();
    });
    EXPECT_THAT(grant.asked(),
                testing::ElementsAre(testing::Pair(started, tw::SystemThreads::realTimePriority)))
        << "the real-time thread by its own id, before it runs; the ordinary one not at all";
}

TEST(SystemThreadsTest, AsksTheGrantNothingWhereTheSystemGrantsRealTime) {
    if (!realTimeGranted()) {
        GTEST_SKIP() << "real time is not granted here";
    }
    RecordingGrant grant;
    tw::SystemThreads threads(grant);
    int priority = 0;
    threads
        .start("tw-test", tw::Threads::Schedule::realTime,
               [&] { priority = tw::Threads::callersRealTimePriority(); })
        .join();
    EXPECT_EQ(priority, tw::SystemThreads::realTimePriority);
    EXPECT_TRUE(grant.asked().empty());
}

TEST(SystemThreadsTest, AsksTheGrantForALibrarysThreadsTheSystemWillNotRaise) {
    RecordingGrant grant;
    tw::SystemThreads threads(grant);
    LibraryThread library("threaded-ml");
    LibraryThread ours("tw-refill");
    asPlainUser([&] { threads.raiseLibraryThreads(3); });
    // Exactly one request also means that neither the main thread nor the one running the body was
    // asked for.
    EXPECT_THAT(grant.asked(), testing::ElementsAre(testing::Pair(library.tid(), 3)))
        << "the library's thread alone, at the priority asked for";
}

TEST(SystemThreadsTest, RaisesALibrarysThreadsAndLeavesTheClientsOwn) {
    if (!realTimeGranted()) {
        GTEST_SKIP() << "real time is not granted here";
    }
    tw::SystemThreads threads;
    LibraryThread library("threaded-ml");
    LibraryThread ours("tw-refill");
    threads.raiseLibraryThreads(3);
    EXPECT_EQ(library.policy(), SCHED_FIFO) << "a library's thread, for the mixer to wait on";
    EXPECT_EQ(ours.policy(), SCHED_OTHER) << "the client's own ordinary thread";
    // On Linux the main thread's id equals the process id.
    EXPECT_EQ(sched_getscheduler(getpid()), SCHED_OTHER) << "the main thread";
}

TEST(SystemThreadsTest, RaisesNothingForAMixerWithoutRealTime) {
    tw::SystemThreads threads;
    LibraryThread library("threaded-ml");
    // Priority 0 must change nothing whether or not real time is granted, so this test has no
    // skip.
    threads.raiseLibraryThreads(0);
    EXPECT_EQ(library.policy(), SCHED_OTHER);
}

}  // namespace
