// The device's register map: every device is a Modbus server whose holding
// registers, counted from address 0 on unit 1, carry everything the library
// exchanges with it. Words travel high byte first.
//
//   register 0     read: supply voltage (ReadVcc) / state code (ReadState)
//                  written: the command word, function code 6
//   register 1     read: weight; written: upload code (device numbering)
//   register 2     read: value word of ReadState; written: response state
//   registers 3-4  the upload block's data words, in exchanged order
//   registers 5-9  the five parameters
//   10-124         readable by ReadDatas, no use of their own
#pragma once

#include <chrono>
#include <cstdint>

namespace fieldlink::device::map {

inline constexpr int kUnitId = 1;

inline constexpr std::uint8_t kFcReadHoldingRegisters = 3;
inline constexpr std::uint8_t kFcWriteSingleRegister = 6;
inline constexpr std::uint8_t kFcWriteMultipleRegisters = 16;

// libmodbus's limits on one request.
inline constexpr int kMaxReadRegisters = 125;
inline constexpr int kMaxWriteRegisters = 123;

inline constexpr std::uint16_t kVccRegister = 0;
inline constexpr std::uint16_t kWeightRegister = 1;
inline constexpr std::uint16_t kDataStart = 0;

inline constexpr std::uint16_t kStateStart = 0;
inline constexpr std::uint16_t kStateCount = 3;
inline constexpr int kStateBlockWords = 8;  // the read buffer of ReadState
inline constexpr int kStateCodeWord = 0;    // word 0: state code
inline constexpr int kStateValueWord = 2;   // word 2: handed on untranslated

inline constexpr std::uint16_t kResponseStateRegister = 2;
inline constexpr std::uint16_t kUploadCodeRegister = 1;
inline constexpr std::uint16_t kUploadDataStart = 3;
inline constexpr std::uint16_t kUploadDataCount = 2;
inline constexpr int kUploadBlockMinWords = 3;

inline constexpr std::uint16_t kParamsStart = 5;
inline constexpr std::uint16_t kParamsCount = 5;
inline constexpr int kParamsBufferWords = 10;

inline constexpr std::uint16_t kCommandRegister = 0;

// Command codes with a fixed use. The host's command 3 never reaches the
// device as such: it becomes command 5 (issue the grain type, with the
// remembered parameter) followed by command 2.
inline constexpr std::uint16_t kHostTwoStageCommand = 3;
inline constexpr std::uint8_t kCmdIssueGrainType = 5;
inline constexpr std::uint8_t kCmdSecondStage = 2;

// Response time-outs (seconds, microseconds).
struct Timeout {
  std::uint32_t seconds;
  std::uint32_t microseconds;
  friend bool operator==(const Timeout&, const Timeout&) = default;
};
// The wait of one time-out in whole milliseconds, as the recovery waits and
// the connection step count it.
constexpr std::chrono::milliseconds to_milliseconds(Timeout t) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(t.seconds) * 1000 +
                                   t.microseconds / 1000);
}
// The reply wait, to the microsecond.
constexpr std::chrono::microseconds to_microseconds(Timeout t) {
  return std::chrono::seconds(t.seconds) + std::chrono::microseconds(t.microseconds);
}

inline constexpr Timeout kDefaultTimeout{0, 500000};
inline constexpr Timeout kWeightTimeout{10, 0};
inline constexpr Timeout kGrainTypeTimeout{0, 500000};

// The command word: command code in the high byte, parameter in the low one,
// each cut to 8 bits.
constexpr std::uint16_t command_word(unsigned command, unsigned parameter) {
  return static_cast<std::uint16_t>(((command & 0xFFu) << 8) | (parameter & 0xFFu));
}

// State code in register 0, device numbering -> host numbering. Codes other
// than 1 to 4 pass unchanged.
constexpr std::uint16_t state_to_host(std::uint16_t device_code) {
  switch (device_code) {
    case 1:
      return 2;
    case 2:
      return 4;
    case 3:
      return 3;
    case 4:
      return 1;
    default:
      return device_code;
  }
}

// Upload code, host numbering -> device numbering: the inverse of
// state_to_host.
constexpr std::uint16_t upload_to_device(std::uint16_t host_code) {
  switch (host_code) {
    case 1:
      return 4;
    case 2:
      return 1;
    case 3:
      return 3;
    case 4:
      return 2;
    default:
      return host_code;
  }
}

static_assert([] {
  for (unsigned c = 0; c < 0x10000; ++c)
    if (state_to_host(upload_to_device(static_cast<std::uint16_t>(c))) != c) return false;
  return true;
}());

}  // namespace fieldlink::device::map
