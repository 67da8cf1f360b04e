// Modbus PDUs of the three requests the library sends, and the check of a
// reply against its request. A PDU is the function code and its data; the
// link's framing (the MBAP header on TCP, address byte and CRC on RTU) is
// added around it.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace fieldlink::device::frame {

inline constexpr int kMaxPduLength = 253;

struct Pdu {
  std::array<std::uint8_t, kMaxPduLength> bytes{};
  int size = 0;
  std::span<const std::uint8_t> view() const { return {bytes.data(), static_cast<size_t>(size)}; }
};

Pdu read_holding_registers(std::uint16_t address, std::uint16_t count);
Pdu write_single_register(std::uint16_t address, std::uint16_t value);
// count must be at most 123 (the largest function-code-16 request).
Pdu write_multiple_registers(std::uint16_t address, std::uint16_t count,
                             const std::uint16_t* values);

// Checks the reply PDU against the request PDU: an exception reply, another
// function code, a byte count other than twice the registers asked for, or a
// write reply that does not echo the address and the value (function code 6)
// or the address and the quantity (function code 16) is refused with -1 and
// errno set as libmodbus sets it. Otherwise returns the number of registers
// read or written (1 for function code 6).
int check_reply(std::span<const std::uint8_t> request, std::span<const std::uint8_t> reply);

// The words of a checked read reply, high byte first on the wire.
void copy_registers(std::span<const std::uint8_t> reply, int count, std::uint16_t* dest);

}  // namespace fieldlink::device::frame
