// The machine's host name.
#pragma once

#include <string>

namespace core {

// The kernel's host name, or empty text when it cannot be read. A change shows within a second.
std::string HostName();

}  // namespace core
