// Every device operation over Modbus TCP framing through the in-memory link
// (../device/memory_link.h), on its virtual clock: the same operations and
// checks as fuzz_device_tcp (../device/host.h), at in-memory speed, with
// send failures of every kind besides.
#include "memory_link.h"

namespace fieldlink::fuzz {

const Target kTarget = memory_target(Transport::tcp);

}  // namespace fieldlink::fuzz
