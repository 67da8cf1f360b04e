// The device's state codes, in the host's numbering, by the names that the
// command line and the console show.
#pragma once

#include <string>

namespace fieldlink::cli {

// "error", "idle", "settled", "measuring", or "code N" for any other.
std::string state_name(unsigned state);

}  // namespace fieldlink::cli
