#include "device/frame.h"

#include <algorithm>

#include "device/register_map.h"

namespace fieldlink::device::frame {
namespace {

void put16(Pdu& pdu, std::uint16_t value) {
  pdu.bytes[pdu.size++] = static_cast<std::uint8_t>(value >> 8);
  pdu.bytes[pdu.size++] = static_cast<std::uint8_t>(value & 0xFF);
}

std::uint16_t get16(std::span<const std::uint8_t> bytes, size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// Function code 3 (address, count) and 6 (address, value) alike.
Pdu function_with_two_words(std::uint8_t function, std::uint16_t first, std::uint16_t second) {
  Pdu pdu;
  pdu.bytes[pdu.size++] = function;
  put16(pdu, first);
  put16(pdu, second);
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
  pdu.bytes[pdu.size++] = map::kFcWriteMultipleRegisters;
  put16(pdu, address);
  put16(pdu, count);
  pdu.bytes[pdu.size++] = static_cast<std::uint8_t>(count * 2);
  for (int i = 0; i < count; ++i) put16(pdu, values[i]);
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
