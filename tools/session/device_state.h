// The device's state codes, in the host's numbering, by the names that the
// command line, the console and the gateway show; and the scale of the
// supply voltage word.
#pragma once

#include <string>

namespace fieldlink::cli {

// "error", "idle", "settled", "measuring", or "code N" for any other.
std::string state_name(unsigned state);

// The supply voltage word is in hundredths of a volt: 1202 is 12.02 V.
double supply_volts(unsigned word);

}  // namespace fieldlink::cli
