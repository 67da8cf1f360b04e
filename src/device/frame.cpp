#include "device/frame.h"

#include <algorithm>

#include "device/register_map.h"

namespace fieldlink::device::frame {
namespace {

// Writes `value` high byte first at `at` and returns where the next byte goes.
// The PDU's size is set once, at the end: a byte written through the array
// could, for all the compiler knows, be the size itself.
std::uint8_t* put16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value & 0xFF);
  return at + 2;
}

std::uint16_t get16(std::span<const std::uint8_t> bytes, size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// Function code 3 (address, count) and 6 (address, value) alike.
Pdu function_with_two_words(std::uint8_t function, std::uint16_t first, std::uint16_t second) {
  Pdu pdu;
  pdu.bytes[0] = function;
  put16(put16(pdu.bytes.data() + 1, first), second);
  pdu.size = 5;
  return pdu;
}

constexpr ReplyCheck kMismatch{ReplyCheck::Verdict::mismatch};

bool echoes_two_words(std::span<const std::uint8_t> request, std::span<const std::uint8_t> reply) {
  return reply.size() == 5 && request.size() >= 5 &&
         std::equal(reply.begin() + 1, reply.end(), request.begin() + 1);
}

ReplyCheck answered(int count) { return {ReplyCheck::Verdict::answered, count}; }

}  // namespace

Pdu read_holding_registers(std::uint16_t address, std::uint16_t count) {
  return function_with_two_words(map::kFcReadHoldingRegisters, address, count);
}

Pdu write_single_register(std::uint16_t address, std::uint16_t value) {
  return function_with_two_words(map::kFcWriteSingleRegister, address, value);
}

Pdu write_multiple_registers(std::uint16_t address, std::uint16_t count,
                             const std::uint16_t* values) {
  Pdu pdu;
  pdu.bytes[0] = map::kFcWriteMultipleRegisters;
  std::uint8_t* at = put16(put16(pdu.bytes.data() + 1, address), count);
  *at++ = static_cast<std::uint8_t>(count * 2);
  for (int i = 0; i < count; ++i) at = put16(at, values[i]);
  pdu.size = static_cast<int>(at - pdu.bytes.data());
  return pdu;
}

ReplyCheck check_reply(std::span<const std::uint8_t> request, std::span<const std::uint8_t> reply) {
  if (reply.empty()) return kMismatch;
  const std::uint8_t function = request[0];
  if (reply[0] & 0x80) {
    // Only an exception to this function, of the exception's size, carries
    // a code worth naming.
    const bool well_formed = reply[0] == (function | 0x80) && reply.size() == 2;
    return {ReplyCheck::Verdict::exception, 0, well_formed ? reply[1] : std::uint8_t{0}};
  }
  if (reply[0] != function) return kMismatch;

  switch (function) {
    case map::kFcReadHoldingRegisters: {
      const std::uint16_t count = get16(request, 3);
      if (reply.size() < 2 || reply[1] != count * 2 || reply.size() != 2u + count * 2u)
        return kMismatch;
      return answered(count);
    }
    case map::kFcWriteSingleRegister:
    case map::kFcWriteMultipleRegisters:
      // A write reply echoes the request's two words: the register address
      // and the value written (6), or the start address and the quantity
      // written (16).
      if (!echoes_two_words(request, reply)) return kMismatch;
      return answered(function == map::kFcWriteSingleRegister ? 1 : get16(request, 3));
    default:
      return kMismatch;
  }
}

void copy_registers(std::span<const std::uint8_t> reply, int count, std::uint16_t* dest) {
  for (int i = 0; i < count; ++i) dest[i] = get16(reply, 2 + 2 * static_cast<size_t>(i));
}

}  // namespace fieldlink::device::frame
