// Modbus RTU on a serial port: address byte, PDU, CRC. libmodbus opens the
// port, sets its line up (and puts the old settings back when it closes) and
// flushes it; the link writes the frames and reads the replies itself.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "device/link.h"
#include "device/modbus_context.h"
#include "device/receive_buffer.h"
#include "platform/platform.h"

namespace fieldlink::device {

class RtuLink final : public Link {
 public:
  // Null when the handle cannot be made: libmodbus refuses an empty device
  // name and a zero baud rate (saying so on standard error) and a parity
  // other than 'N', 'E' and 'O'.
  static std::unique_ptr<RtuLink> create(const char* device, int baud, char parity, int data_bits,
                                         int stop_bits);

  RtuLink(ModbusContext ctx, std::string device, int baud);
  ~RtuLink() override;

  // Another way to open the context's port than modbus_connect, for the fuzz
  // targets, which give the context (modbus_set_socket) the far end of a
  // fresh pseudo-terminal at every opening. True when the context has an
  // open port. Unset on every handle the library makes.
  using Opener = std::function<bool(modbus_t* ctx)>;
  void set_opener(Opener opener) { opener_ = std::move(opener); }

  bool open(std::chrono::milliseconds connect_wait) override;
  void close() noexcept override;
  bool is_open() const override { return port_ != platform::kNoHandle; }
  void begin(const frame::Pdu& pdu, bool after_failure, Clock::duration bound) override;
  SendResult send() override;
  ReceiveResult receive(Clock::time_point deadline, bool after_failure,
                        std::span<const std::uint8_t>& reply) override;
  void discard_input() override;

 private:
  static constexpr std::size_t kMaxAdu = 1 + frame::kMaxPduLength + 2;

  // too_long: the frame's first bytes give it a length beyond kMaxAdu.
  enum class Step { frame, timed_out, failed, lost, too_long };
  // Reads until the buffer starts with one whole frame (its length in
  // `length`) or until `until`; stops as soon as the frame's first bytes
  // give it a length that no RTU frame has.
  // `first_wait`, when given, is the first read's wait instead of what is
  // left until `until` (which is then not read off the clock).
  Step next_frame(Clock::time_point until, std::size_t& length,
                  Clock::duration first_wait = Clock::duration::zero());
  // Whether the whole frame at the start of the buffer comes from our unit
  // with `function` (or its exception); its CRC already checked.
  bool is_answer_to(std::uint8_t function) const;
  // Reads and drops what the line carries until `until`, or until it has
  // been quiet for one gap after a reply to a request with `outstanding`
  // function code; then flushes.
  void drain(Clock::time_point until, std::uint8_t outstanding);
  // Whether what follows the frame just taken (`length` bytes) says that the
  // line is out of step: a further frame, other than the same one again.
  bool out_of_step(Clock::time_point deadline, std::size_t length);
  ReceiveResult receive_frame(Clock::time_point deadline, std::span<const std::uint8_t>& reply);

  ModbusContext ctx_;
  std::string device_;  // the name the port was opened by
  int baud_;
  Opener opener_;
  // Silence that tells one frame from the next on this line: 3.5 character
  // times, but no less than what USB adapters and pseudo-terminals need to
  // pass bytes on in one go.
  Clock::duration quiet_gap_;
  platform::Handle port_ = platform::kNoHandle;
  std::uint8_t function_ = 0;  // of the request begun last
  Clock::duration timeout_{};  // the time-out in force for it
  // The request begun last follows a failure, or input nobody asked for:
  // only a frame with its own function code is its reply.
  bool recovering_ = false;
  Clock::time_point ended_{};  // when the wait for the last reply ended
  // Until when a frame right behind a reply is waited for (after a failure).
  Clock::time_point wary_until_{};
  platform::IoError read_error_ = platform::IoError::none;  // of the last read in next_frame

  std::array<std::uint8_t, kMaxAdu> request_{};
  std::size_t request_size_ = 0;
  ReceiveBuffer input_;
};

}  // namespace fieldlink::device
