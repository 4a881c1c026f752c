#include "link/ConsoleRelay.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

TEST(MessageFrame, RemovesEveryLineEndByteAndSkipsEmptyText) {
    const std::pair<const char*, std::optional<std::string>> table[] = {
        {"hello\n", "6\r\nhello\r\n"}, {"hello\r\n", "6\r\nhello\r\n"}, {"a\rb\n", "6\r\nab\r\n"},
        {"\n", std::nullopt},          {"\r\n", std::nullopt},          {"\r", std::nullopt},
        {"x", "6\r\nx\r\n"},
    };
    for (const auto& [typed, frame] : table) {
        EXPECT_EQ(messageFrame(typed), frame) << typed;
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

}  // namespace
}  // namespace tw::link
