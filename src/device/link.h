// The link under a device handle: one small interface, one implementation per
// transport (TcpLink, RtuLink). The request layer above it (request.cpp)
// holds the recovery rules and never asks which transport it runs on; each
// link frames the request, waits for the reply with the means of its
// platform and says how a send or a receive ended in the few terms that the
// recovery tells apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "device/frame.h"
#include "failure/failure.h"
#include "platform/platform.h"
#include "trace/trace.h"

namespace fieldlink::device {

using Clock = std::chrono::steady_clock;

// The events of a link: each goes to the handle's trace as it is, and each
// failure among them is also noted as the calling thread's failure cause
// (failure.h). Events that are no failure pass straight to the trace.
class LinkEvents : public trace::Tracer {
 public:
  LinkEvents() = default;
  explicit LinkEvents(const trace::Tracer& tracer) : Tracer(tracer) {}

  // Connection attempts: `result` none when the link opened.
  void connect_tcp(const std::string& address, std::uint16_t port, platform::IoError result) const {
    Tracer::connect_tcp(address, port, failure_text(result));
    failure::note_connect(result == platform::IoError::none ? failure::Cause{}
                                                            : failure::connection_failure(result));
  }
  void connect_rtu(const char* device, int baud, platform::IoError result) const {
    Tracer::connect_rtu(device, baud, failure_text(result));
    failure::note_connect(result == platform::IoError::none ? failure::Cause{}
                                                            : failure::serial_open_failure(result));
  }
  // The serial port opened but refuses the baud rate.
  void baud_refused(const char* device, int baud) const {
    constexpr const char* kRefused = "the port refuses the baud rate";
    Tracer::connect_rtu(device, baud, kRefused);
    failure::note_connect(
        {.code = failure::Code::invalid_argument, .what = "invalid argument", .detail = kRefused});
  }

  void send_failed(platform::IoError why) const {
    Tracer::send_failed(why);
    failure::note(
        {.code = failure::Code::send_failed, .what = "the request could not be sent", .why = why});
  }
  void send_partial(std::size_t sent, std::size_t size) const {
    Tracer::send_partial(sent, size);
    failure::note(
        {.code = failure::Code::send_failed, .what = "the request went out only in part"});
  }
  void timeout(std::chrono::nanoseconds timeout, std::span<const std::uint8_t> got) const {
    Tracer::timeout(timeout, got);
    failure::note({.code = failure::Code::timeout,
                   .timeout = std::chrono::duration_cast<std::chrono::microseconds>(timeout),
                   .partial = !got.empty()});
  }
  void lost(platform::IoError why) const {
    Tracer::lost(why);
    failure::note({.code = failure::Code::link_broken, .what = "the link broke", .why = why});
  }
  void receive_failed(platform::IoError why) const {
    Tracer::receive_failed(why);
    failure::note(
        {.code = failure::Code::system, .what = "the reply could not be received", .why = why});
  }
  // `why` is a fixed text ("bad checksum").
  void bad_reply(const char* why, std::span<const std::uint8_t> bytes) const {
    Tracer::bad_reply(why, bytes);
    failure::note(failure::bad_reply(why));
  }

 private:
  static const char* failure_text(platform::IoError result) {
    return result == platform::IoError::none ? nullptr : platform::describe(result);
  }
};

// How one send ended.
enum class SendResult {
  sent,
  // The connection itself is gone (reset, aborted, not connected, no socket
  // ...): close the link, reopen it and send again, within the limit.
  broken,
  // Anything else (and every failure of a serial line): wait, discard pending
  // input and send again, within a bound.
  failed,
  // Only part of the frame left: a second copy would garble it, give up.
  partial,
};

// How the wait for the reply of one request ended.
enum class ReceiveResult {
  // A whole frame that belongs to this request; its PDU is handed back.
  reply,
  // No whole reply within the time-out, or one that could not be received
  // (a bad checksum, a length no Modbus frame has); the link is intact.
  failed,
  // The link broke while waiting (the peer closed or reset it, or the wait
  // found no link): close it and open it again once.
  lost,
  // A whole frame that is not Modbus (a TCP protocol identifier other than
  // 0): no answer, and the two sides may be out of step.
  not_modbus,
};

class Link {
 public:
  virtual ~Link() = default;

  // Opens the link; a TCP connection waits up to `connect_wait` (after its
  // 300 ms pause). True when the link is open.
  virtual bool open(std::chrono::milliseconds connect_wait) = 0;
  // Closes the link if it is open.
  virtual void close() noexcept = 0;
  virtual bool is_open() const = 0;

  // Starts a request: frames `pdu` for the wire and readies the line.
  // `after_failure` says that the previous exchange failed and replies to it
  // may still come; `bound` is the time-out in force, the longest that
  // readying may take.
  virtual void begin(const frame::Pdu& pdu, bool after_failure, Clock::duration bound) = 0;
  // Sends the framed request (again, on a retry).
  virtual SendResult send() = 0;
  // Waits until `deadline` for the reply to the request begun last and
  // points `reply` at its PDU (valid until the next begin()). Frames that are
  // known not to answer this request are dropped and the wait goes on.
  virtual ReceiveResult receive(Clock::time_point deadline, bool after_failure,
                                std::span<const std::uint8_t>& reply) = 0;
  // Drops whatever input is pending.
  virtual void discard_input() = 0;

  // The handle's trace: the link traces its connection attempts, the frames
  // it sends and receives and how each receive ended.
  void set_tracer(const trace::Tracer& tracer) { trace_ = LinkEvents(tracer); }

 protected:
  // How writing the `frame` of a request ended, traced, given what the write
  // `r` gave and whether its error (if any) means a broken connection on this
  // transport.
  SendResult sent(const platform::IoResult& r, std::span<const std::uint8_t> frame,
                  bool broken) const {
    if (r.error != platform::IoError::none) {
      trace_.send_failed(r.error);
      return broken ? SendResult::broken : SendResult::failed;
    }
    if (r.bytes != frame.size()) {
      trace_.send_partial(r.bytes, frame.size());
      return SendResult::partial;
    }
    trace_.frame(trace::Frame::sent, frame);
    return SendResult::sent;
  }

  LinkEvents trace_;
};

}  // namespace fieldlink::device
