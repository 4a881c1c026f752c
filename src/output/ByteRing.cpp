/*
 * Bytes sit in one circular array, the oldest at head_, so a push or pop copies at most two runs.
 */
#include "output/ByteRing.h"

#include <algorithm>
#include <cstring>

namespace tw::output {

ByteRing::ByteRing(std::size_t capacity) : storage_(capacity) {}

std::size_t ByteRing::push(std::span<const std::byte> bytes) {
    const std::size_t count = std::min(bytes.size(), room());
    // After release() the storage is empty: the max avoids a modulo by zero, and count is 0.
    std::size_t tail = (head_ + size_) % std::max<std::size_t>(storage_.size(), 1);
    std::size_t done = 0;
    while (done < count) {
        const std::size_t run = std::min(count - done, storage_.size() - tail);
        std::memcpy(storage_.data() + tail, bytes.data() + done, run);
        done += run;
        tail = 0;
    }
    size_ += count;
    return count;
}

std::size_t ByteRing::pop(std::span<std::byte> into) {
    const std::size_t count = std::min(into.size(), size_);
    std::size_t done = 0;
    while (done < count) {
        // With capacity 8, head_ 6 and 4 bytes to pop, the runs are 2 and 2, and head_ ends at 2.
        const std::size_t run = std::min(count - done, storage_.size() - head_);
        std::memcpy(into.data() + done, storage_.data() + head_, run);
        done += run;
        head_ = (head_ + run) % storage_.size();
    }
    size_ -= count;
    return count;
}

void ByteRing::clear() {
    head_ = 0;
    size_ = 0;
}

void ByteRing::release() {
    clear();
    // The vector's own clear() would keep its capacity; the swap frees it.
    std::vector<std::byte>().swap(storage_);
}

}  // namespace tw::output
