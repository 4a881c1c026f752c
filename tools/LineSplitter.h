// LineSplitter: cuts a byte stream into lines at a chosen terminator, keeping a line cut by a
// read for the next chunk; owned and called by one thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tw::demo {

class LineSplitter {
  public:
    explicit LineSplitter(std::string terminator);

    // Appends bytes as they were read; a chunk may end anywhere, even inside the terminator.
    void feed(std::string_view bytes);

    // The oldest complete line without its terminator, or nothing until one has arrived.
    std::optional<std::string> next();

    // The bytes after the last terminator, which no later chunk has completed yet.
    std::string_view unfinished() const;

    void clear();

  private:
    std::string terminator_;
    std::string bytes_;
    // Lines before this offset have been handed out; dropping them at each feed instead of at
    // each line keeps a burst of thousands of lines linear.
    std::size_t start_ = 0;
};

}  // namespace tw::demo
