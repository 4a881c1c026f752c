/*
 * Maps ever-growing positions onto fixed storage by remainder, so a copy in or a read out splits
 * where the storage ends.
 */
#include "output/PcmRing.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace tw::output {

void PcmRing::put(std::span<const std::byte> bytes, std::uint64_t readFrom) {
    const std::uint64_t at = written_.load(std::memory_order_relaxed);
    assert(at + bytes.size() <= readFrom + storage_.size());
    (void)readFrom;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto slot = static_cast<std::size_t>((at + done) % storage_.size());
        const std::size_t run = std::min(bytes.size() - done, storage_.size() - slot);
        std::memcpy(storage_.data() + slot, bytes.data() + done, run);
        done += run;
    }
    // Pairs with the acquire in written(): a reader that sees the new position also sees the
    // bytes.
    written_.store(at + bytes.size(), std::memory_order_release);
}

PcmRing::Runs PcmRing::read(std::uint64_t from, std::size_t count) const {
    // After release() the storage's size is zero, and the remainder below would divide by it.
    if (count == 0 || storage_.empty()) {
        return {};
    }
    const auto slot = static_cast<std::size_t>(from % storage_.size());
    // With 8 bytes of storage, `from` 14 and `count` 5: slot 6, a run of 2, then 3 from the start.
    const std::size_t firstRun = std::min(count, storage_.size() - slot);
    const std::span<const std::byte> all(storage_);
    return {all.subspan(slot, firstRun), all.first(count - firstRun)};
}

}  // namespace tw::output
