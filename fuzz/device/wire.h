// The two framings as the fuzz peer sees them, written apart from the
// library's own (so that a framing fault is not shared by both sides): the
// MBAP header on TCP, unit address and CRC on RTU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fieldlink::fuzz {

enum class Transport { tcp, rtu };
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kUnit = 1;
inline constexpr std::size_t kTcpHeader = 7;

// CRC-16/MODBUS, bit by bit.
std::uint16_t crc16(std::span<const std::uint8_t> bytes);

// The frame of `pdu` on the wire: MBAP header with transaction identifier
// `tid` (TCP), or unit address and CRC (RTU; `tid` unused).
Bytes adu(Transport transport, std::uint16_t tid, std::uint8_t unit,
          std::span<const std::uint8_t> pdu);

// The same into `frame`, whose storage is reused.
void put_adu(Bytes& frame, Transport transport, std::uint16_t tid, std::uint8_t unit,
             std::span<const std::uint8_t> pdu);

// Whether `frame` is exactly adu(transport, tid, unit, pdu), compared in
// place.
bool is_adu(Transport transport, std::span<const std::uint8_t> frame, std::uint16_t tid,
            std::uint8_t unit, std::span<const std::uint8_t> pdu);

// Puts the length (TCP) or the CRC (RTU) right after a change to the frame.
void fix_up(Transport transport, Bytes& frame);

// The size of the request frame at the front of `bytes` (a host sends
// function codes 3, 6 and 16 only), or 0 while more bytes are needed.
std::size_t request_size(Transport transport, std::span<const std::uint8_t> bytes);

// The PDU inside a whole frame.
std::span<const std::uint8_t> pdu_of(Transport transport, std::span<const std::uint8_t> frame);

inline std::uint16_t word_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
inline void put_word(Bytes& b, std::uint16_t w) {
  b.push_back(static_cast<std::uint8_t>(w >> 8));
  b.push_back(static_cast<std::uint8_t>(w & 0xFF));
}

}  // namespace fieldlink::fuzz
