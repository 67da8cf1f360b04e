// Register writes: function code 16 throughout, also for a single register.
#include <utility>

#include "device/operations.h"

namespace fieldlink::device {

int response_state(Device& device, std::uint16_t state) {
  const std::uint16_t nStates = state;
  return device.write_registers(map::kResponseStateRegister, 1, &nStates);
}

int write_params(Device& device, const std::uint16_t (&params)[5]) {
  std::uint16_t nParams[map::kParamsBufferWords] = {};
  for (int i = 0; i < map::kParamsCount; ++i) nParams[i] = params[i];
  return device.write_registers(map::kParamsStart, map::kParamsCount, nParams);
}

int upload_data(Device& device, std::uint16_t* block, std::uint16_t count) {
  if (block == nullptr) return refused("null pointer");
  if (count < map::kUploadBlockMinWords) return refused("upload block shorter than 3 words");
  // The block changes in place, whatever the writes give: word 0 becomes the
  // device's upload code, words 1 and 2 change places. Only words 0 to 2 are
  // ever touched.
  block[0] = map::upload_to_device(block[0]);
  std::swap(block[1], block[2]);
  const int code_rc = device.write_registers(map::kUploadCodeRegister, 1, &block[0]);
  // Why the code did not go out, should it not: that is the block's cause.
  const failure::Cause code_cause = failure::noted();
  // The data words go out even when the code could not be written.
  const int data_rc =
      device.write_registers(map::kUploadDataStart, map::kUploadDataCount, &block[1]);
  // A block whose code did not reach the device is not uploaded.
  if (code_rc < 0) {
    failure::note(code_cause);
    return -1;
  }
  return data_rc;
}

}  // namespace fieldlink::device
