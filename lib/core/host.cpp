#include "lib/core/host.hpp"

#include <unistd.h>

#include <climits>

namespace core {

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf) != 0) return {};
  buf[HOST_NAME_MAX] = '\0';
  return buf;
}

}  // namespace core
