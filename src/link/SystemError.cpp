#include "link/SystemError.h"

#include <array>
#include <cstring>

namespace tw::link {

std::string systemErrorText(int errorNumber) {
    // strerror's shared buffer is not safe with several threads; the GNU strerror_r returns
    // either our buffer or a static string.
    std::array<char, 256> text{};
    return ::strerror_r(errorNumber, text.data(), text.size());
}

}  // namespace tw::link
