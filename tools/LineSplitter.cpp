/*
 * Buffers fed bytes and hands out lines by moving an offset; callers feed a chunk, then call
 * next() until it returns nothing.
 */
#include "LineSplitter.h"

#include <utility>

namespace tw::demo {

LineSplitter::LineSplitter(std::string terminator) : terminator_(std::move(terminator)) {}

void LineSplitter::feed(std::string_view bytes) {
    bytes_.erase(0, start_);
    start_ = 0;
    bytes_.append(bytes);
}

std::optional<std::string> LineSplitter::next() {
    // Rescans the whole unfinished line, so with "\r\n" the chunks "a\r" and "\n" still give "a".
    const std::size_t end = bytes_.find(terminator_, start_);
    if (end == std::string::npos) {
        return std::nullopt;
    }
    std::string line = bytes_.substr(start_, end - start_);
    start_ = end + terminator_.size();
    return line;
}

std::string_view LineSplitter::unfinished() const {
    // The view points into bytes_, so feed() or clear() may invalidate it.
    return std::string_view(bytes_).substr(start_);
}

void LineSplitter::clear() {
    bytes_.clear();
    start_ = 0;
}

}  // namespace tw::demo
