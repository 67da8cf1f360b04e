// Why the last request of a handle failed, in a few words for the
// availability and command-result messages.
#pragma once

#include <string>

#include "fieldlink.h"

namespace fieldlink::gateway {

std::string failure_cause(DeviceHandle handle);
std::string connect_failure_cause(DeviceHandle handle);

}  // namespace fieldlink::gateway
