// A libmodbus context owned by a link: every handle stands for one.
#pragma once

#include <modbus.h>

#include <memory>

namespace fieldlink::device {

struct ModbusFree {
  void operator()(modbus_t* ctx) const { modbus_free(ctx); }
};
using ModbusContext = std::unique_ptr<modbus_t, ModbusFree>;

}  // namespace fieldlink::device
