#include "wire.h"

#include <algorithm>

namespace fieldlink::fuzz {

// The fuzz peer's own CRC, apart from the library's and the test device's on
// purpose: a peer that shared their code would agree with their faults.
std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i)
      crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

Bytes adu(Transport transport, std::uint16_t tid, std::uint8_t unit,
          std::span<const std::uint8_t> pdu) {
  Bytes frame;
  frame.reserve(pdu.size() + kTcpHeader);  // either framing: one allocation
  put_adu(frame, transport, tid, unit, pdu);
  return frame;
}

void put_adu(Bytes& frame, Transport transport, std::uint16_t tid, std::uint8_t unit,
             std::span<const std::uint8_t> pdu) {
  frame.clear();
  if (transport == Transport::tcp) {
    put_word(frame, tid);
    put_word(frame, 0);
    put_word(frame, static_cast<std::uint16_t>(pdu.size() + 1));
  }
  frame.push_back(unit);
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  if (transport == Transport::rtu) {
    frame.push_back(0);
    frame.push_back(0);
    fix_up(transport, frame);
  }
}

void fix_up(Transport transport, Bytes& frame) {
  if (transport == Transport::tcp) {
    if (frame.size() < 6) return;
    const std::size_t length = frame.size() - 6;
    frame[4] = static_cast<std::uint8_t>(length >> 8);
    frame[5] = static_cast<std::uint8_t>(length & 0xFF);
    return;
  }
  if (frame.size() < 3) return;
  const std::uint16_t crc = crc16({frame.data(), frame.size() - 2});
  frame[frame.size() - 2] = static_cast<std::uint8_t>(crc & 0xFF);
  frame[frame.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
}

std::size_t request_size(Transport transport, std::span<const std::uint8_t> bytes) {
  if (transport == Transport::tcp) {
    if (bytes.size() < 6) return 0;
    const std::size_t size = 6 + word_at(bytes, 4);
    return bytes.size() >= size ? size : 0;
  }
  if (bytes.size() < 2) return 0;
  std::size_t size = 8;  // unit, function, two words, CRC
  if (bytes[1] == 16) {
    if (bytes.size() < 7) return 0;
    size = 9 + bytes[6];
  }
  return bytes.size() >= size ? size : 0;
}

std::span<const std::uint8_t> pdu_of(Transport transport, std::span<const std::uint8_t> frame) {
  if (transport == Transport::tcp)
    return frame.size() > kTcpHeader ? frame.subspan(kTcpHeader) : frame.subspan(frame.size());
  return frame.size() > 3 ? frame.subspan(1, frame.size() - 3) : frame.subspan(frame.size());
}

}  // namespace fieldlink::fuzz

namespace fieldlink::fuzz {

bool is_adu(Transport transport, std::span<const std::uint8_t> frame, std::uint16_t tid,
            std::uint8_t unit, std::span<const std::uint8_t> pdu) {
  if (transport == Transport::tcp) {
    return frame.size() == kTcpHeader + pdu.size() && word_at(frame, 0) == tid &&
           word_at(frame, 2) == 0 && word_at(frame, 4) == pdu.size() + 1 && frame[6] == unit &&
           std::equal(pdu.begin(), pdu.end(), frame.begin() + kTcpHeader);
  }
  if (frame.size() != pdu.size() + 3 || frame[0] != unit ||
      !std::equal(pdu.begin(), pdu.end(), frame.begin() + 1))
    return false;
  const std::uint16_t crc = crc16(frame.first(frame.size() - 2));
  return frame[frame.size() - 2] == (crc & 0xFF) && frame[frame.size() - 1] == (crc >> 8);
}

}  // namespace fieldlink::fuzz
