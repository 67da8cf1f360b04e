// Modbus TCP: the MBAP header in front of every PDU (transaction identifier,
// protocol identifier 0, length, unit identifier), one socket per link.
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

class TcpLink final : public Link {
 public:
  // Null when the handle cannot be made: the socket layer does not start, or
  // libmodbus refuses the address text (it says why on standard error).
  static std::unique_ptr<TcpLink> create(const char* address, int port);

  TcpLink(platform::SocketLayer layer, ModbusContext ctx, std::string address, std::uint16_t port);
  ~TcpLink() override;

  // Another way to a connected, non-blocking stream socket than the
  // connection step (platform::tcp_connect), for the fuzz targets, which
  // hand the link one end of a fresh socket pair at every opening. Unset on
  // every handle the library makes.
  using Opener = std::function<platform::Connection(const std::string& address, std::uint16_t port,
                                                    std::chrono::milliseconds wait)>;
  void set_opener(Opener opener) { opener_ = std::move(opener); }

  bool open(std::chrono::milliseconds connect_wait) override;
  void close() noexcept override;
  bool is_open() const override { return socket_ != platform::kNoHandle; }
  void begin(const frame::Pdu& pdu, bool after_failure, Clock::duration bound) override;
  SendResult send() override;
  ReceiveResult receive(Clock::time_point deadline, bool after_failure,
                        std::span<const std::uint8_t>& reply) override;
  void discard_input() override;

 private:
  static constexpr std::size_t kHeader = 7;  // MBAP: transaction, protocol, length, unit
  static constexpr std::size_t kMaxAdu = kHeader + frame::kMaxPduLength;

  // Whether the 7 bytes at `header` can begin a whole reply to an earlier
  // request: protocol identifier 0, unit 1, a length a frame can have.
  static bool is_late_header(const std::uint8_t* header);
  // Whether the first `have` bytes at `frame` of the `size` that its late
  // header gives it can be a reply that this library's requests have: a
  // read's byte count that fills the length, a write's echo of 1 to 123
  // registers, an exception. Told as soon as the bytes that show it are in.
  static bool may_be_late_reply(const std::uint8_t* frame, std::size_t have, std::size_t size);
  // Drops the stray bytes at the front of the input, up to where a frame
  // may start, and traces them.
  void drop_stray();

  // Declared first, so that the socket layer is released last.
  platform::SocketLayer layer_;
  ModbusContext ctx_;  // checked the address text; the handle's context
  std::string address_;
  std::uint16_t port_;
  Opener opener_;
  platform::Handle socket_ = platform::kNoHandle;
  std::uint16_t transaction_id_ = 0;  // of the request begun last
  Clock::duration timeout_{};         // the time-out in force for it (for the trace)
  bool drain_ = false;                // bytes came behind the last reply: drain first
  bool waits_in_receive_ = false;     // the socket came from the connection step
  platform::Micros armed_timeout_{};  // the receive time-out the socket carries

  std::array<std::uint8_t, kMaxAdu> request_{};
  std::size_t request_size_ = 0;
  ReceiveBuffer input_;
};

}  // namespace fieldlink::device
