#include "device/device.h"

#include <new>

#include "platform/platform.h"

namespace fieldlink::device {

Device::Device(modbus_t* ctx, LinkKind kind) : ctx_(ctx), kind_(kind) {
  // Every handle talks to unit 1. libmodbus's own error recovery stays off:
  // it would resend without bound and sleep after a reply time-out. The
  // bounded recovery of exchange.cpp stands in for it.
  modbus_set_slave(ctx, map::kUnitId);
  modbus_set_error_recovery(ctx, MODBUS_ERROR_RECOVERY_NONE);
  modbus_set_debug(ctx, FALSE);
  set_response_timeout(map::kDefaultTimeout);
}

std::unique_ptr<Device> Device::create_tcp(const char* address, int port) {
  if (!platform::start_socket_layer()) return nullptr;
  // libmodbus checks the address text's length (1 to 15 characters) and
  // prints why it refuses one.
  modbus_t* ctx = modbus_new_tcp(address, port);
  if (ctx == nullptr) {
    platform::stop_socket_layer();
    return nullptr;
  }
  std::unique_ptr<Device> device(new (std::nothrow) Device(ctx, LinkKind::tcp));
  if (!device) {
    modbus_free(ctx);
    platform::stop_socket_layer();
    return nullptr;
  }
  device->socket_layer_ = true;
  device->address_ = address != nullptr ? address : "0";
  device->port_ = static_cast<std::uint16_t>(port);
  return device;
}

std::unique_ptr<Device> Device::create_rtu(const char* device_name, int baud, char parity,
                                           int data_bits, int stop_bits) {
  // libmodbus refuses an empty name and a zero rate (with a message) and a
  // parity other than 'N', 'E', 'O' (silently); it keeps the low 8 bits of
  // the data and stop bits.
  modbus_t* ctx = modbus_new_rtu(platform::serial_device_name(device_name).c_str(), baud, parity,
                                 data_bits, stop_bits);
  if (ctx == nullptr) return nullptr;
  std::unique_ptr<Device> device(new (std::nothrow) Device(ctx, LinkKind::rtu));
  if (!device) {
    modbus_free(ctx);
    return nullptr;
  }
  device->baud_ = baud;
  return device;
}

Device::~Device() {
  close_link();
  ctx_.reset();
  if (socket_layer_) platform::stop_socket_layer();
}

int Device::connect() {
  close_link();
  stale_input_ = false;
  return open_link();
}

void Device::disconnect() { close_link(); }

int Device::open_link() {
  if (kind_ == LinkKind::tcp) {
    map::Timeout t = response_timeout();
    auto wait = std::chrono::milliseconds(t.seconds * 1000ull + t.microseconds / 1000);
    int fd = platform::tcp_connect(address_.c_str(), port_, wait);
    if (fd < 0) return -1;
    modbus_set_socket(ctx_.get(), fd);
    link_open_ = true;
    return 0;
  }
  if (modbus_connect(ctx_.get()) == -1) return -1;
  link_open_ = true;
  if (!platform::set_exact_baud(ctx_.get(), baud_)) {
    close_link();
    return -1;
  }
  return 0;
}

void Device::close_link() {
  // Only an open link is handed to modbus_close: on Windows its serial
  // backend would close a stale port handle a second time.
  if (!link_open_) return;
  modbus_close(ctx_.get());
  link_open_ = false;
}

map::Timeout Device::response_timeout() const {
  map::Timeout t{0, 0};
  modbus_get_response_timeout(ctx_.get(), &t.seconds, &t.microseconds);
  return t;
}

bool Device::set_response_timeout(map::Timeout timeout) {
  return modbus_set_response_timeout(ctx_.get(), timeout.seconds, timeout.microseconds) == 0;
}

}  // namespace fieldlink::device
