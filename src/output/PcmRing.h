// PcmRing: the PCM a player holds ahead of the mix, handed from the thread that reads its source
// to the mixer without a lock: one writer (whoever holds the player's source) and one reader (the
// mixer) at a time, each publishing how far it has come.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tw::output {

class PcmRing {
  public:
    explicit PcmRing(std::size_t capacity) : storage_(capacity) {}

    std::size_t capacity() const { return storage_.size(); }

    // Positions count every byte ever written or taken, so they never wrap: what the ring holds
    // is [taken(), written()).
    std::uint64_t written() const { return written_.load(std::memory_order_acquire); }
    std::uint64_t taken() const { return taken_.load(std::memory_order_acquire); }

    // Writer: appends `bytes`, which the writer has made sure fit behind `readFrom`, the
    // earliest position the reader may still read; published once all of them are in.
    void put(std::span<const std::byte> bytes, std::uint64_t readFrom);

    // Reader: the bytes from `from` on, at most `count`, as one or two runs (the second where
    // the first reaches the storage's end).
    struct Runs {
        std::span<const std::byte> first;
        std::span<const std::byte> second;
    };
    Runs read(std::uint64_t from, std::size_t count) const;

    // Reader: everything before `position` has been taken.
    void takeTo(std::uint64_t position) { taken_.store(position, std::memory_order_release); }

    // Gives the storage back, once neither side uses it again.
    void release() { std::vector<std::byte>().swap(storage_); }

  private:
    std::vector<std::byte> storage_;
    std::atomic<std::uint64_t> written_{0};
    std::atomic<std::uint64_t> taken_{0};
};

}  // namespace tw::output
