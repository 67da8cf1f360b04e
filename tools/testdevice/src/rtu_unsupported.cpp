// Platforms without pseudo-terminals (Windows): no RTU device.
#include <stdexcept>

#include "backend.h"

namespace fieldlink::testdevice::detail {

// Both factories throw where pseudo-terminals and POSIX serial ports are missing, and
// rtu_backend_supported() returns false, so a caller can ask before it tries to make one.
std::unique_ptr<Device::Backend> make_rtu_backend() {
  throw std::runtime_error("testdevice: Modbus RTU on a pseudo-terminal needs a POSIX system");
}

std::unique_ptr<Device::Backend> make_serial_backend(const SerialSettings&) {
  throw std::runtime_error("testdevice: Modbus RTU on a serial port needs a POSIX system");
}

bool rtu_backend_supported() { return false; }

}  // namespace fieldlink::testdevice::detail
