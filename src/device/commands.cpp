// The command channel: command words written to register 0 with function
// code 6, each under a response time-out chosen by the caller.
#include <atomic>

#include "device/operations.h"
#include "platform/platform.h"

namespace fieldlink::device {
namespace {

// The last non-zero parameter passed to SendCommands through any handle,
// whole (16 bits): the grain type that command 3 issues first. 1 until a
// host passes one. Shared by every handle, so atomic.
std::atomic<int> nLastParam{1};
static_assert(std::atomic<int>::is_always_lock_free);

// "下发粮种失败!\n" (issuing the grain type failed) in code page 936 (GBK).
constexpr unsigned char kGrainTypeFailedLine[] = {0xCF, 0xC2, 0xB7, 0xA2, 0xC1, 0xB8, 0xD6,
                                                  0xD6, 0xCA, 0xA7, 0xB0, 0xDC, 0x21, 0x0A};

}  // namespace

int send_command_word(Device& device, std::uint8_t command, std::uint8_t parameter,
                      map::Timeout timeout) {
  // A pair that is no valid time-out leaves the handle's own in force.
  return device.write_register(map::kCommandRegister, map::command_word(command, parameter),
                               Device::in_force(timeout));
}

int send_commands(Device& device, std::uint16_t command, std::uint16_t parameter,
                  map::Timeout timeout) {
  if (parameter != 0) nLastParam.store(parameter, std::memory_order_relaxed);
  // The whole 16-bit command is compared: 0x0103 goes out as one word with
  // command code 3.
  if (command != map::kHostTwoStageCommand) {
    return send_command_word(device, static_cast<std::uint8_t>(command),
                             static_cast<std::uint8_t>(parameter), timeout);
  }
  const int grain = nLastParam.load(std::memory_order_relaxed);
  const int first = send_command_word(device, map::kCmdIssueGrainType,
                                      static_cast<std::uint8_t>(grain), map::kGrainTypeTimeout);
  if (first < 0) {
    platform::write_stdout(kGrainTypeFailedLine, sizeof kGrainTypeFailedLine);
    return first;
  }
  return send_command_word(device, map::kCmdSecondStage, static_cast<std::uint8_t>(parameter),
                           timeout);
}

}  // namespace fieldlink::device
