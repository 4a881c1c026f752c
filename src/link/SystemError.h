// systemErrorText: the platform's wording of an errno value; a pure function, any thread.
#pragma once

#include <string>

namespace tw::link {

std::string systemErrorText(int errorNumber);

}  // namespace tw::link
