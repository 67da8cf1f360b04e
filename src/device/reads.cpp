// Register reads: one function-code-3 request each.
#include <algorithm>

#include "device/operations.h"

namespace fieldlink::device {

int read_vcc(Device& device, std::uint16_t* vcc) {
  if (vcc == nullptr) return refused("null pointer");
  return device.read_registers(map::kVccRegister, 1, vcc);
}

int read_weight(Device& device, std::uint16_t* weight) {
  if (weight == nullptr) return refused("null pointer");
  // The weight is read under a 10 s time-out of its own: the reply, the
  // waits of link recovery and a reconnection all use it. The handle's own
  // time-out is untouched.
  return device.read_registers(map::kWeightRegister, 1, weight, map::kWeightTimeout);
}

int read_datas(Device& device, std::uint16_t* words, std::uint16_t count) {
  if (words == nullptr) return refused("null pointer");
  return device.read_registers(map::kDataStart, count, words);
}

int read_state(Device& device, std::uint16_t* value, std::uint16_t* state) {
  if (value == nullptr || state == nullptr) return refused("null pointer");
  std::uint16_t registers[map::kStateBlockWords];
  std::fill(std::begin(registers), std::end(registers), 0);
  const int rc = device.read_registers(map::kStateStart, map::kStateCount, registers);
  if (rc > 0) {
    // The state word first: when both pointers name one word, it ends up
    // holding the value word. Register 1 is not handed on.
    *state = map::state_to_host(registers[map::kStateCodeWord]);
    *value = registers[map::kStateValueWord];
  }
  return rc;
}

}  // namespace fieldlink::device
