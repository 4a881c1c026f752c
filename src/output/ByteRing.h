// ByteRing: a fixed-capacity first-in first-out store of bytes; not synchronized, its owner guards
// it.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tw::output {

class ByteRing {
  public:
    explicit ByteRing(std::size_t capacity);

    std::size_t size() const { return size_; }
    std::size_t room() const { return storage_.size() - size_; }

    // Appends as many of `bytes` as there is room for; returns how many.
    std::size_t push(std::span<const std::byte> bytes);
    // Removes the oldest bytes into the start of `into`; returns how many.
    std::size_t pop(std::span<std::byte> into);

    void clear();
    // Gives the storage back; the ring has no room from then on.
    void release();

  private:
    std::vector<std::byte> storage_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace tw::output
