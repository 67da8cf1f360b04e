#include "cause.h"

namespace fieldlink::gateway {

// The library's results tell only that a request failed; these are the
// words for that until the library names the cause itself.
std::string failure_cause(DeviceHandle) { return "no valid reply"; }

std::string connect_failure_cause(DeviceHandle) { return "cannot connect"; }

}  // namespace fieldlink::gateway
