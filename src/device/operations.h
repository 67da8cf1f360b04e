// The device operations behind the exported functions. The C face has
// already refused a null handle; each returns the exported result.
#pragma once

#include <cstdint>

#include "device/device.h"
#include "failure/failure.h"

namespace fieldlink::device {

// An argument the operation refuses before anything is sent: -1, with
// `which` noted as the cause.
inline int refused(const char* which) {
  failure::note_invalid(which);
  return -1;
}

// Register reads.
int read_vcc(Device& device, std::uint16_t* vcc);
int read_weight(Device& device, std::uint16_t* weight);
int read_datas(Device& device, std::uint16_t* words, std::uint16_t count);
int read_state(Device& device, std::uint16_t* value, std::uint16_t* state);

// Register writes.
int response_state(Device& device, std::uint16_t state);
int upload_data(Device& device, std::uint16_t* block, std::uint16_t count);
int write_params(Device& device, const std::uint16_t (&params)[5]);

// Command channel.
int send_command_word(Device& device, std::uint8_t command, std::uint8_t parameter,
                      map::Timeout timeout);
int send_commands(Device& device, std::uint16_t command, std::uint16_t parameter,
                  map::Timeout timeout);

}  // namespace fieldlink::device
