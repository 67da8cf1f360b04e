// Why the calling thread's last failed library call failed, in the
// library's own words, for the availability and command-result messages.
// Call it on the thread that made the call, right after it failed.
#pragma once

#include <string>

namespace fieldlink::gateway {

std::string failure_cause();

}  // namespace fieldlink::gateway
