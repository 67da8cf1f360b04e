// One device handle: its link (TCP or RTU, behind one interface) and the
// request layer that every operation goes through.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "device/frame.h"
#include "device/link.h"
#include "device/register_map.h"

namespace fieldlink::device {

// Only reads of holding registers close and reopen the link after a reply
// that could not be received.
enum class RequestKind { read, write };

class Device {
 public:
  // `time_divisor` divides every wait of the request layer (the reply wait,
  // the recovery waits and a connection's wait): 1 for every handle the
  // library makes; the fuzz targets, whose peer is in the same process, run
  // their handles hundreds of times faster with a larger one.
  explicit Device(std::unique_ptr<Link> link, int time_divisor = 1) noexcept
      : link_(std::move(link)),
        trace_(trace::Tracer::for_new_handle()),
        time_divisor_(time_divisor) {
    link_->set_tracer(trace_);
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device() = default;  // the link closes itself

  // Opens the link, closing an open one first: 0, or -1.
  int connect();
  // Closes the link if it is open.
  void disconnect();

  // The handle's own response time-out: what every request runs under unless
  // its operation puts another one in force for its length.
  static constexpr map::Timeout response_timeout() { return map::kDefaultTimeout; }
  // `wanted`, or the handle's own time-out where `wanted` is not a valid
  // time-out: (0 s, 0 us), or 1000000 us or more.
  static constexpr map::Timeout in_force(map::Timeout wanted) {
    const bool valid =
        !(wanted.seconds == 0 && wanted.microseconds == 0) && wanted.microseconds < 1000000;
    return valid ? wanted : response_timeout();
  }

  // Register access with link recovery, under the time-out `timeout` (which
  // bounds the reply wait, the recovery waits and a reconnection's wait).
  // Results as Modbus gives them: the number of registers read or written,
  // 1 for the single write, -1.
  int read_registers(std::uint16_t address, std::uint16_t count, std::uint16_t* dest,
                     map::Timeout timeout = response_timeout());
  int write_registers(std::uint16_t address, std::uint16_t count, const std::uint16_t* src,
                      map::Timeout timeout = response_timeout());
  int write_register(std::uint16_t address, std::uint16_t value,
                     map::Timeout timeout = response_timeout());

 private:
  // The request layer (request.cpp).
  int exchange(const frame::Pdu& request, RequestKind kind, map::Timeout timeout,
               std::span<const std::uint8_t>& reply);
  bool send_with_recovery(map::Timeout timeout);
  void reopen(map::Timeout timeout);
  void close_link();
  void wait_one_timeout(map::Timeout timeout);
  // One time-out as the request layer waits it: to the microsecond for a
  // reply, in whole milliseconds for a pause or a connection.
  std::chrono::microseconds reply_wait(map::Timeout timeout) const {
    return map::to_microseconds(timeout) / time_divisor_;
  }
  std::chrono::milliseconds pause(map::Timeout timeout) const {
    return map::to_milliseconds(timeout) / time_divisor_;
  }

  std::unique_ptr<Link> link_;
  trace::Tracer trace_;  // recovery steps and exception replies
  int time_divisor_;
  // The last exchange failed: its reply may still come, or the line may
  // still carry part of it.
  bool after_failure_ = false;
};

}  // namespace fieldlink::device
