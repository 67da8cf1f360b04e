// The request layer: every read, write and command word of every operation
// is one exchange here, with bounded link recovery.
//
// Sending and receiving are two separate steps so that a failed send is told
// apart exactly from a failed receive. Only a request none of whose bytes
// left is sent again: once a frame has gone out (a command word, say), a lost
// reply fails the request and the frame is never delivered a second time.
//
//  - TCP: the frame, MBAP header included, is built here and written to the
//    socket directly, with a transaction identifier counted per handle as
//    libmodbus counts it. The reply is received through libmodbus (its
//    framing rules by function code, the byte time-out), and a reply whose
//    transaction identifier is not this request's is a late answer to an
//    earlier one: it is dropped and the wait goes on, within the same time-out.
//  - RTU: the request goes out through modbus_send_raw_request, which adds
//    the CRC and only sends; libmodbus receives and checks the CRC and the
//    unit. RTU frames carry nothing to match a late reply with: pending input
//    is discarded before a request that follows a failed one, and a frame
//    of another function code that arrives after it is dropped as well.
//
// Send failures:
//  - On TCP, a connection-class failure closes the link; unless this request
//    has already reconnected more than reconnect_limit times, the layer
//    waits one response time-out, opens the link again (its result does not
//    matter: a failed reopening shows as the next send's failure) and sends
//    again. With the limit of 1: at most three sends, two waits and two
//    connection attempts, then -1 with the link left closed. The next request
//    starts again from zero and reopens the link itself.
//  - Any other failure (and every failure on a serial link, which is never
//    closed and reopened for it) waits one response time-out, discards
//    pending input and sends again, at most kMaxSendRetries times, so that a
//    request on a serial port that keeps failing, or on a closed one, returns
//    after three sends and two waits.
//
// Receive failures: a reply time-out fails the request and leaves the link
// alone. A wait that fails because the link is down or gone, or a TCP read
// that fails with a connection error, closes the link, opens it again once
// and fails the request. Reads of holding registers close and reopen the link
// once more after any failed receive.
#include <modbus.h>

#include <cerrno>
#include <chrono>

#include "device/device.h"
#include "device/frame.h"
#include "platform/platform.h"

namespace fieldlink::device {
namespace {

using platform::LinkError;

constexpr int kMaxSendRetries = 2;
constexpr int kTcpHeaderLength = 7;  // MBAP: transaction, protocol, length, unit
constexpr int kRtuHeaderLength = 1;  // address byte
constexpr int kRtuChecksumLength = 2;
constexpr int kMaxAduLength = 260;

bool is_connection_class_send_error(LinkError e) {
  switch (e) {
    case LinkError::not_socket:
    case LinkError::network_reset:
    case LinkError::connection_aborted:
    case LinkError::connection_reset:
    case LinkError::not_connected:
    case LinkError::shut_down:
    case LinkError::timed_out:
    case LinkError::host_unreachable:
    case LinkError::broken_pipe:
      return true;
    default:
      return false;
  }
}

// The wait for input failed because the link itself is gone.
bool is_failed_wait(LinkError e) {
  return e == LinkError::network_down || e == LinkError::not_socket;
}

// A read from a TCP socket failed with a connection error.
bool is_failed_tcp_read(LinkError e) {
  switch (e) {
    case LinkError::not_connected:
    case LinkError::network_reset:
    case LinkError::not_socket:
    case LinkError::shut_down:
    case LinkError::connection_aborted:
    case LinkError::timed_out:
    case LinkError::connection_reset:
      return true;
    default:
      return false;
  }
}

std::chrono::microseconds to_duration(map::Timeout t) {
  return std::chrono::seconds(t.seconds) + std::chrono::microseconds(t.microseconds);
}

}  // namespace

void Device::wait_one_timeout() const {
  const map::Timeout t = response_timeout();
  platform::sleep_for(std::chrono::milliseconds(t.seconds * 1000ull + t.microseconds / 1000));
}

long Device::send_once(std::span<const std::uint8_t> adu) {
  platform::clear_last_error();
  if (!link_open_) {
    errno = EBADF;
    return -1;
  }
  if (kind_ == LinkKind::tcp) {
    long sent = platform::tcp_send(modbus_get_socket(ctx_.get()), adu.data(), adu.size());
    if (sent >= 0 && static_cast<size_t>(sent) != adu.size()) {
      errno = EMBBADDATA;
      return -1;
    }
    return sent;
  }
  return modbus_send_raw_request(ctx_.get(), adu.data(), static_cast<int>(adu.size()));
}

bool Device::send_with_recovery(std::span<const std::uint8_t> adu) {
  int reconnections = 0;
  int retries = 0;
  for (;;) {
    if (send_once(adu) >= 0) return true;
    const LinkError error =
        link_open_ ? platform::last_error(modbus_get_socket(ctx_.get())) : LinkError::not_socket;
    // Part of the frame went out: sending it again would garble it.
    if (error == LinkError::bad_data) return false;
    if (kind_ == LinkKind::tcp && is_connection_class_send_error(error)) {
      close_link();
      if (reconnections > reconnect_limit_) return false;
      ++reconnections;
      wait_one_timeout();
      open_link();
      continue;
    }
    if (retries >= kMaxSendRetries) return false;
    ++retries;
    wait_one_timeout();
    if (link_open_) modbus_flush(ctx_.get());
  }
}

int Device::receive_reply(std::uint16_t transaction_id, std::uint8_t function, bool after_failure,
                          std::uint8_t* reply) {
  const auto started = std::chrono::steady_clock::now();
  const map::Timeout own = response_timeout();
  bool shortened = false;
  int length;
  for (;;) {
    platform::clear_last_error();
    length = modbus_receive_confirmation(ctx_.get(), reply);
    if (length <= 0) break;
    if (kind_ == LinkKind::tcp) {
      if (((reply[0] << 8) | reply[1]) == transaction_id) break;
    } else if (!after_failure || (reply[1] & 0x7F) == function) {
      break;
    }
    // A late reply to an earlier request: drop it and keep waiting for this
    // one, within what is left of the time-out. On RTU only a frame of
    // another function code, right after a failed exchange, is known to be
    // one.
    auto left = to_duration(own) - std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now() - started);
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      length = -1;
      break;
    }
    set_response_timeout({static_cast<std::uint32_t>(left.count() / 1000000),
                          static_cast<std::uint32_t>(left.count() % 1000000)});
    shortened = true;
  }
  if (shortened) set_response_timeout(own);
  return length;
}

int Device::exchange(const frame::Pdu& request, RequestKind request_kind, std::uint8_t* reply,
                     std::span<const std::uint8_t>* reply_pdu) {
  std::uint8_t adu[kMaxAduLength];
  int size = 0;
  std::uint16_t tid = 0;
  if (kind_ == LinkKind::tcp) {
    transaction_id_ = transaction_id_ < 0xFFFF ? transaction_id_ + 1 : 0;
    tid = transaction_id_;
    const int length = request.size + 1;
    adu[size++] = static_cast<std::uint8_t>(tid >> 8);
    adu[size++] = static_cast<std::uint8_t>(tid & 0xFF);
    adu[size++] = 0;  // protocol identifier: Modbus
    adu[size++] = 0;
    adu[size++] = static_cast<std::uint8_t>(length >> 8);
    adu[size++] = static_cast<std::uint8_t>(length & 0xFF);
  }
  adu[size++] = static_cast<std::uint8_t>(map::kUnitId);
  for (std::uint8_t b : request.view()) adu[size++] = b;

  const bool after_failure = stale_input_;
  if (stale_input_ && link_open_) modbus_flush(ctx_.get());
  stale_input_ = false;

  if (!send_with_recovery({adu, static_cast<size_t>(size)})) {
    stale_input_ = true;
    return -1;
  }

  const int length = receive_reply(tid, request.bytes[0], after_failure, reply);
  if (length <= 0) {
    // 0: an RTU frame from another unit, which libmodbus sets aside.
    const LinkError error =
        length == 0 ? LinkError::other : platform::last_error(modbus_get_socket(ctx_.get()));
    stale_input_ = true;
    if (is_failed_wait(error) || (kind_ == LinkKind::tcp && is_failed_tcp_read(error))) {
      close_link();
      open_link();
    }
    if (request_kind == RequestKind::read) {
      close_link();
      open_link();
    }
    if (length == 0) errno = EMBBADDATA;
    return -1;
  }

  const bool tcp = kind_ == LinkKind::tcp;
  if (tcp && (reply[2] != 0 || reply[3] != 0)) {
    stale_input_ = true;
    errno = EMBBADDATA;
    return -1;
  }
  const int header = tcp ? kTcpHeaderLength : kRtuHeaderLength;
  const int checksum = tcp ? 0 : kRtuChecksumLength;
  *reply_pdu = {reply + header, static_cast<size_t>(length - header - checksum)};
  const int rc = frame::check_reply(request.view(), *reply_pdu);
  // An exception reply is a whole, well-formed frame; anything else that
  // does not match may have left the two sides out of step.
  if (rc < 0 && errno == EMBBADDATA) stale_input_ = true;
  return rc;
}

int Device::read_registers(std::uint16_t address, std::uint16_t count, std::uint16_t* dest) {
  if (count > map::kMaxReadRegisters) {
    errno = EMBMDATA;
    return -1;
  }
  const frame::Pdu request = frame::read_holding_registers(address, count);
  std::uint8_t reply[kMaxAduLength];
  std::span<const std::uint8_t> pdu;
  const int rc = exchange(request, RequestKind::read, reply, &pdu);
  if (rc > 0) frame::copy_registers(pdu, rc, dest);
  return rc;
}

int Device::write_registers(std::uint16_t address, std::uint16_t count, const std::uint16_t* src) {
  if (count > map::kMaxWriteRegisters) {
    errno = EMBMDATA;
    return -1;
  }
  const frame::Pdu request = frame::write_multiple_registers(address, count, src);
  std::uint8_t reply[kMaxAduLength];
  std::span<const std::uint8_t> pdu;
  return exchange(request, RequestKind::write, reply, &pdu);
}

int Device::write_register(std::uint16_t address, std::uint16_t value) {
  const frame::Pdu request = frame::write_single_register(address, value);
  std::uint8_t reply[kMaxAduLength];
  std::span<const std::uint8_t> pdu;
  return exchange(request, RequestKind::write, reply, &pdu);
}

}  // namespace fieldlink::device
