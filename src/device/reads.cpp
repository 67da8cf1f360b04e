// Register reads: one function-code-3 request each.
#include <algorithm>

#include "device/operations.h"

namespace fieldlink::device {

int read_vcc(Device* device, std::uint16_t* vcc) {
  if (device == nullptr || vcc == nullptr) return -1;
  return device->read_registers(map::kVccRegister, 1, vcc);
}

int read_weight(Device* device, std::uint16_t* weight) {
  if (device == nullptr || weight == nullptr) return -1;
  // The weight is read under a 10 s time-out of its own: the reply, the
  // waits of link recovery and a reconnection all use it. The handle's own
  // time-out is put back whatever the read gave.
  std::uint32_t nOldSeconds = 0;
  std::uint32_t nOldUSeonds = 0;
  const map::Timeout saved = device->response_timeout();
  nOldSeconds = saved.seconds;
  nOldUSeonds = saved.microseconds;
  device->set_response_timeout(map::kWeightTimeout);
  const int rc = device->read_registers(map::kWeightRegister, 1, weight);
  device->set_response_timeout({nOldSeconds, nOldUSeonds});
  return rc;
}

int read_datas(Device* device, std::uint16_t* words, std::uint16_t count) {
  if (device == nullptr || words == nullptr) return -1;
  return device->read_registers(map::kDataStart, count, words);
}

int read_state(Device* device, std::uint16_t* value, std::uint16_t* state) {
  if (device == nullptr || value == nullptr || state == nullptr) return -1;
  std::uint16_t tab_rp_registers[map::kStateBlockWords];
  std::fill(std::begin(tab_rp_registers), std::end(tab_rp_registers), 0);
  const int rc = device->read_registers(map::kStateStart, map::kStateCount, tab_rp_registers);
  if (rc > 0) {
    // The state word first: when both pointers name one word, it ends up
    // holding the value word. Register 1 is not handed on.
    *state = map::state_to_host(tab_rp_registers[map::kStateCodeWord]);
    *value = tab_rp_registers[map::kStateValueWord];
  }
  return rc;
}

}  // namespace fieldlink::device
