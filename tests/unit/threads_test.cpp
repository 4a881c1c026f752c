#include "core/Threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// A thread as a library starts one: named by itself, not through Threads; it reports its id and
// waits until it is let go.
class LibraryThread {
  public:
    explicit LibraryThread(const char* name) {
        thread_ = std::thread([this, name] {
            pthread_setname_np(pthread_self(), name);
            std::unique_lock lock(mutex_);
            tid_ = static_cast<pid_t>(syscall(SYS_gettid));
            changed_.notify_all();
            changed_.wait(lock, [this] { return done_; });
        });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return tid_ != 0; });
    }
    ~LibraryThread() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    LibraryThread(const LibraryThread&) = delete;
    LibraryThread& operator=(const LibraryThread&) = delete;

    int policy() const { return sched_getscheduler(tid_); }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    pid_t tid_ = 0;
    bool done_ = false;
    std::thread thread_;
};

bool realTimeGranted() {
    bool granted = false;
    std::thread([&granted] {
        sched_param param{};
        param.sched_priority = 1;
        granted = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    }).join();
    return granted;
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
    EXPECT_EQ(sched_getscheduler(getpid()), SCHED_OTHER) << "the main thread";
}

TEST(SystemThreadsTest, RaisesNothingForAMixerWithoutRealTime) {
    tw::SystemThreads threads;
    LibraryThread library("threaded-ml");
    threads.raiseLibraryThreads(0);
    EXPECT_EQ(library.policy(), SCHED_OTHER);
}

}  // namespace
