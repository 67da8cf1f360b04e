// A plain libmodbus client of the test device, for its self-tests.
#pragma once

#include <modbus.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "fieldlink/testdevice.h"

namespace fieldlink::testdevice::testing {

struct ModbusFree {
  void operator()(modbus_t* ctx) const {
    modbus_close(ctx);
    modbus_free(ctx);
  }
};
using Client = std::unique_ptr<modbus_t, ModbusFree>;

// Not connected yet; unit 1, replies awaited for `timeout`.
inline Client tcp_client(uint16_t port,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(1000)) {
  Client c(modbus_new_tcp("127.0.0.1", port));
  if (!c) return c;
  modbus_set_slave(c.get(), kUnit);
  modbus_set_response_timeout(c.get(), static_cast<uint32_t>(timeout.count() / 1000),
                              static_cast<uint32_t>(timeout.count() % 1000) * 1000);
  return c;
}

}  // namespace fieldlink::testdevice::testing
