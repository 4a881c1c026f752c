// PipeFeed: a pipe whose far end writes scripted chunks, one read's worth each, from a thread of
// its own; the fuzz thread reads it and lets it go.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Require.h"
#include "core/UniqueFd.h"

namespace tw::fuzz {

class PipeFeed {
  public:
    // A packet pipe keeps each write apart, so every read returns exactly one chunk and a run
    // replays the same reads every time. Chunks must fit a packet (PIPE_BUF bytes).
    explicit PipeFeed(std::vector<std::string> chunks) {
        int ends[2];
        require(::pipe2(ends, O_CLOEXEC | O_DIRECT) == 0, "a packet pipe");
        readEnd_.reset(ends[0]);
        UniqueFd writeEnd(ends[1]);
        for (const auto& chunk : chunks) {
            require(!chunk.empty() && chunk.size() <= PIPE_BUF, "chunks fit a packet");
        }
        // Written from a thread: the pipe holds only a few packets, and the reader must see
        // them arrive over time anyway.
        writer_ = std::thread([chunks = std::move(chunks), writeEnd = std::move(writeEnd)] {
            pthread_setname_np(pthread_self(), "fuzz-pipe-feed");
            for (const auto& chunk : chunks) {
                // A reader gone early closes its end: the write fails (SIGPIPE is ignored).
                if (::write(writeEnd.get(), chunk.data(), chunk.size()) !=
                    static_cast<ssize_t>(chunk.size())) {
                    return;
                }
            }
        });
    }

    // Closing the read end first frees a writer still blocked on a full pipe.
    ~PipeFeed() {
        readEnd_.reset();
        writer_.join();
    }

    PipeFeed(const PipeFeed&) = delete;
    PipeFeed& operator=(const PipeFeed&) = delete;

    int readFd() const { return readEnd_.get(); }

  private:
    UniqueFd readEnd_;
    std::thread writer_;
};

}  // namespace tw::fuzz
