// The checksum of a Modbus RTU frame: CRC-16/MODBUS (polynomial 0x8005
// reflected, that is 0xA001, initial value 0xFFFF), sent low byte first.
// Computed a byte at a time from a table made at compile time.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace fieldlink::device {
namespace detail {

constexpr std::array<std::uint16_t, 256> make_crc16_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    std::uint16_t crc = static_cast<std::uint16_t>(byte);
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                      : static_cast<std::uint16_t>(crc >> 1);
    table[byte] = crc;
  }
  return table;
}

inline constexpr std::array<std::uint16_t, 256> kCrc16Table = make_crc16_table();

}  // namespace detail

constexpr std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : bytes)
    crc = static_cast<std::uint16_t>((crc >> 8) ^ detail::kCrc16Table[(crc ^ b) & 0xFF]);
  return crc;
}

// The check value of the CRC-16/MODBUS catalogue entry.
static_assert([] {
  constexpr std::uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  return crc16(digits) == 0x4B37;
}());

}  // namespace fieldlink::device
