// The checksum of a Modbus RTU frame: CRC-16/MODBUS (polynomial 0x8005
// reflected, that is 0xA001, initial value 0xFFFF), sent low byte first.
#pragma once

#include <cstdint>
#include <span>

namespace fieldlink::device {

constexpr std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                      : static_cast<std::uint16_t>(crc >> 1);
  }
  return crc;
}

// The check value of the CRC-16/MODBUS catalogue entry.
static_assert([] {
  constexpr std::uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  return crc16(digits) == 0x4B37;
}());

}  // namespace fieldlink::device
