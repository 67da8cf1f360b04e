// One device handle: a libmodbus client context, its link and its fixed
// settings, plus the request layer that every operation goes through.
#pragma once

#include <modbus.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "device/frame.h"
#include "device/register_map.h"

namespace fieldlink::device {

enum class LinkKind { tcp, rtu };

// Whether a request reads holding registers: only reads close and reopen the
// link after a reply that could not be received.
enum class RequestKind { read, write };

class Device {
 public:
  // Both return null when the handle cannot be made; libmodbus prints the
  // diagnostics of its own argument checks on standard error.
  static std::unique_ptr<Device> create_tcp(const char* address, int port);
  static std::unique_ptr<Device> create_rtu(const char* device, int baud, char parity,
                                            int data_bits, int stop_bits);

  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device();

  // Opens the link, closing an open one first: 0, or -1.
  int connect();
  // Closes the link if it is open.
  void disconnect();
  bool link_open() const { return link_open_; }

  // Register access with link recovery; results as libmodbus gives them:
  // the number of registers read or written, 1 for the single write, -1.
  int read_registers(std::uint16_t address, std::uint16_t count, std::uint16_t* dest);
  int write_registers(std::uint16_t address, std::uint16_t count, const std::uint16_t* src);
  int write_register(std::uint16_t address, std::uint16_t value);

  map::Timeout response_timeout() const;
  // Refused by libmodbus for (0, 0) and for 1000000 us or more.
  bool set_response_timeout(map::Timeout timeout);

  LinkKind kind() const { return kind_; }
  // The recovery policy of every handle: link recovery, at most
  // reconnect_limit reconnections per request beyond the first.
  int error_recovery() const { return MODBUS_ERROR_RECOVERY_LINK; }
  int reconnect_limit() const { return reconnect_limit_; }

 private:
  Device(modbus_t* ctx, LinkKind kind);

  int open_link();
  void close_link();

  // The request layer (link recovery); see exchange.cpp.
  int exchange(const frame::Pdu& request, RequestKind kind, std::uint8_t* reply,
               std::span<const std::uint8_t>* reply_pdu);
  bool send_with_recovery(std::span<const std::uint8_t> adu);
  int receive_reply(std::uint16_t transaction_id, std::uint8_t function, bool after_failure,
                    std::uint8_t* reply);
  long send_once(std::span<const std::uint8_t> adu);
  void wait_one_timeout() const;

  struct ModbusFree {
    void operator()(modbus_t* ctx) const { modbus_free(ctx); }
  };
  std::unique_ptr<modbus_t, ModbusFree> ctx_;
  LinkKind kind_;
  std::string address_;  // TCP: numeric IPv4 text
  std::uint16_t port_ = 0;
  int baud_ = 0;
  bool socket_layer_ = false;  // a socket-layer start-up is held (TCP)
  bool link_open_ = false;
  // Input may hold the remains of a failed exchange; flushed before the next.
  bool stale_input_ = false;
  std::uint16_t transaction_id_ = 0;
  int reconnect_limit_ = 1;
};

}  // namespace fieldlink::device
