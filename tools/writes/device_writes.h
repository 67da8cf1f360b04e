// The four writes on a device handle: the one place that calls the
// library's write functions, knows the result each gives when it succeeds
// and splits a command's time-out into the seconds and microseconds that
// SendCommands takes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "fieldlink.h"
#include "write_request.h"

namespace fieldlink::writes {

struct Timeout {
  unsigned seconds = 0;
  unsigned microseconds = 0;  // below 1000000
};

Timeout split(std::chrono::microseconds timeout);

struct Outcome {
  int result = -1;   // the library's
  int expected = 1;  // what it gives when the write succeeded
  bool done = false;
  // upload: the block as the library left it (device code, register 3,
  // register 4)
  std::array<std::uint16_t, 3> block{};
};

// On the caller's thread; the cause of a failure is the library's
// (GetLastDeviceError), to be asked right after.
Outcome execute(DeviceHandle handle, const Write& write);

}  // namespace fieldlink::writes
