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

// Only the first `size` bytes are ever written or read: the rest is left
// uninitialised, so that building a request costs what its bytes cost.
struct Pdu {
  std::array<std::uint8_t, kMaxPduLength> bytes;
  int size = 0;
  std::span<const std::uint8_t> view() const { return {bytes.data(), static_cast<size_t>(size)}; }
};

Pdu read_holding_registers(std::uint16_t address, std::uint16_t count);
Pdu write_single_register(std::uint16_t address, std::uint16_t value);
// count must be at most 123 (the largest function-code-16 request).
Pdu write_multiple_registers(std::uint16_t address, std::uint16_t count,
                             const std::uint16_t* values);

// What a reply PDU says about its request.
struct ReplyCheck {
  enum class Verdict {
    answered,   // the reply answers the request: `count` registers read or written
    exception,  // an exception reply; `exception` holds its code (0 if malformed)
    mismatch,   // another function code, a wrong byte count, or no echo of the request
  };
  Verdict verdict = Verdict::mismatch;
  int count = 0;               // answered: registers read or written (1 for function code 6)
  std::uint8_t exception = 0;  // not "exception_code": a macro of the Windows headers
};

// Checks the reply PDU against the request PDU: a read reply must carry
// twice as many bytes as registers were asked for, a write reply must echo
// the address and the value (function code 6) or the address and the
// quantity (function code 16).
ReplyCheck check_reply(std::span<const std::uint8_t> request, std::span<const std::uint8_t> reply);

// The words of a checked read reply, high byte first on the wire.
void copy_registers(std::span<const std::uint8_t> reply, int count, std::uint16_t* dest);

}  // namespace fieldlink::device::frame
