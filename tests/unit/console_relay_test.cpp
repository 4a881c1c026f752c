#include "link/ConsoleRelay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace tw::link {
namespace {

class RecordingWriter final : public ByteWriter {
  public:
    Result<void> writeAll(std::string_view bytes) override {
        writes.emplace_back(bytes);
        return fail("Broken pipe");
    }
    std::vector<std::string> writes;
};

// Relays `typed` as if piped into standard input, then closed.
std::vector<std::string> relay(const std::string& typed) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::thread feeder([&typed, writeEnd = fds[1]] {
        std::string_view rest = typed;
        while (!rest.empty()) {
            const ssize_t written = ::write(writeEnd, rest.data(), rest.size());
            if (written <= 0) {
                break;
            }
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
        ::close(writeEnd);
    });
    RecordingWriter conn;
    relayConsole(fds[0], conn);
    feeder.join();
    ::close(fds[0]);
    return conn.writes;
}

// The system call that thread `tid` of this process sleeps in, by the number the kernel shows for
// it; empty while the thread runs or is gone.
std::string sleepingCall(pid_t tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream stat(task + "/stat");
    std::ifstream call(task + "/syscall");
    std::string statLine;
    std::string number;
    std::getline(stat, statLine);
    call >> number;
    const auto afterName = statLine.rfind(')');
    if (afterName == std::string::npos || statLine.compare(afterName, 4, ") S ") != 0 ||
        number.empty() || number == "running") {
        return {};
    }
    return number;
}

// A thread asleep in poll(2) on a pipe of its own until this ends: what the kernel shows for it
// is poll's number here, whatever the machine and the C library's way to poll (x86-64's poll is
// 7, aarch64's ppoll 73, and under qemu-user the host's call that emulates it).
class SleeperInPoll {
  public:
    SleeperInPoll() {
        EXPECT_EQ(::pipe(wake_), 0);
        thread_ = std::thread([this] {
            task_ = ::gettid();
            pollfd watched{wake_[0], POLLIN, 0};
            ::poll(&watched, 1, -1);
        });
    }
    SleeperInPoll(const SleeperInPoll&) = delete;
    SleeperInPoll& operator=(const SleeperInPoll&) = delete;
    ~SleeperInPoll() {
        EXPECT_EQ(::write(wake_[1], "x", 1), 1);
        thread_.join();
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    // Whether thread `tid` sleeps in the same call as this one does (read anew each time: the
    // sleeper may still be starting).
    bool sleepsAlike(pid_t tid) const {
        if (task_ == 0 || tid == 0) {
            return false;
        }
        const std::string reference = sleepingCall(task_);
        return !reference.empty() && sleepingCall(tid) == reference;
    }

  private:
    int wake_[2] = {-1, -1};
    std::atomic<pid_t> task_{0};
    std::thread thread_;
};

TEST(MessageFrame, RemovesEveryLineEndByteAndSkipsEmptyText) {
    const std::pair<const char*, std::optional<std::string>> table[] = {
        {"hello\n", "6\r\nhello\r\n"}, {"hello\r\n", "6\r\nhello\r\n"}, {"a\rb\n", "6\r\nab\r\n"},
        {"\n", std::nullopt},          {"\r\n", std::nullopt},          {"\r", std::nullopt},
        {"x", "6\r\nx\r\n"},
    };
    for (const auto& [typed, frame] : table) {
        EXPECT_EQ(protocol::messageFrame(typed), frame) << typed;
    }
}

TEST(RelayConsole, SendsEachLineAsItsOwnFrameInOrderAndTheLastOneWithoutLf) {
    EXPECT_EQ(relay("one\n\ntwo\r\n\r\nthree"),
              (std::vector<std::string>{"6\r\none\r\n", "6\r\ntwo\r\n", "6\r\nthree\r\n"}));
}

TEST(RelayConsole, SendsALongLineWholeInOneFrameAcrossManyBufferFills) {
    const std::string line(10000, 'q');
    std::vector<std::string> lines(3, line);
    EXPECT_EQ(relay(line + "\n" + line + "\n" + line + "\n"),
              std::vector<std::string>(3, "6\r\n" + line + "\r\n"));
}

TEST(RelayConsole, ReturnsAtTheEndOfInputHavingSentNothingForNothing) {
    EXPECT_TRUE(relay("").empty());
}

TEST(RelayConsole, WaitsOnANonBlockingInputInsteadOfTakingItsFirstEmptyReadForTheEnd) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    RecordingWriter conn;
    const SleeperInPoll inPoll;
    std::atomic<pid_t> relayTask{0};
    std::atomic<bool> returned{false};
    std::thread relayThread([&] {
        relayTask = ::gettid();
        relayConsole(fds[0], conn);
        returned = true;
    });
    // Nothing has been typed: the relay's first read would block, and it must wait in poll.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!returned && !inPoll.sleepsAlike(relayTask) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(returned) << "the relay took the empty non-blocking input for its end";
    EXPECT_TRUE(inPoll.sleepsAlike(relayTask)) << "the relay does not wait in poll";
    ASSERT_EQ(::write(fds[1], "typed\n", 6), 6);
    ::close(fds[1]);
    relayThread.join();
    ::close(fds[0]);
    EXPECT_EQ(conn.writes, std::vector<std::string>{"6\r\ntyped\r\n"});
}

}  // namespace
}  // namespace tw::link
