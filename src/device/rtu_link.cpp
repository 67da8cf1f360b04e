// Modbus RTU link. RTU frames carry nothing that ties a reply to its
// request, so the link keeps stale bytes away from each request instead:
//  - Pending input is discarded before every request (one flush).
//  - After a failed exchange, replies to it may still be on their way: the
//    line is first left to fall quiet (no byte for a few character times,
//    within the time-out in force), so that a reply already under way is
//    drained rather than taken.
//  - A reply is taken only from unit 1 (broadcast 0 included, every other
//    address is another device's business) and with a good CRC; right after a
//    failed exchange, only with the request's own function code, and when a
//    second such frame follows it at once, the later one is this request's
//    answer and the first a late reply to the failed one.
// A late reply that arrives inside the next request's wait, with the same
// function code and length, and that the device does not follow with its
// answer, cannot be told from the answer: nothing in an RTU frame says which
// request it answers. The quiet wait and the flush keep that window to the
// time between the failure and the next reply on the line.
#include "device/rtu_link.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "device/crc16.h"
#include "device/register_map.h"

namespace fieldlink::device {
namespace {

using platform::IoError;

constexpr std::size_t kMinFrame = 5;  // address, function, one byte, CRC
constexpr std::size_t kCrcSize = 2;
constexpr auto kMinQuietGap = std::chrono::milliseconds(20);

// The length of the reply frame that starts `b` (`have` bytes of it), as far
// as its first bytes tell: the least a frame can be until the function code
// and, for reads, the byte count have arrived. Function codes this library
// never sends get the lengths libmodbus gives them, so that such a frame is
// still consumed whole.
std::size_t reply_length(const std::uint8_t* b, std::size_t have) {
  if (have < 2) return kMinFrame;
  const std::uint8_t function = b[1];
  if (function & 0x80) return 1 + 1 + 1 + kCrcSize;  // exception code
  switch (function) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 0x11:
    case 0x17:
      if (have < 3) return kMinFrame;
      return 1 + 1 + 1 + b[2] + kCrcSize;  // byte count, then the data
    case 5:
    case 6:
    case 15:
    case 16:
      return 1 + 1 + 4 + kCrcSize;  // address and value or quantity
    case 0x16:
      return 1 + 1 + 6 + kCrcSize;
    default:
      return 1 + 1 + kCrcSize;
  }
}

bool crc_ok(const std::uint8_t* frame, std::size_t length) {
  const std::uint16_t crc = crc16({frame, length - kCrcSize});
  return frame[length - 2] == (crc & 0xFF) && frame[length - 1] == (crc >> 8);
}

Clock::duration quiet_gap_for(int baud) {
  // 3.5 characters of 11 bits each.
  const auto gap = std::chrono::microseconds(baud > 0 ? 38'500'000LL / baud : 0);
  return std::max<Clock::duration>(gap, kMinQuietGap);
}

}  // namespace

std::unique_ptr<RtuLink> RtuLink::create(const char* device, int baud, char parity, int data_bits,
                                         int stop_bits) {
  // libmodbus keeps the low 8 bits of the data and stop bits and checks the
  // rest; an empty name is left for it to refuse with its message.
  const std::string name =
      device != nullptr && *device != '\0' ? platform::serial_device_name(device) : "";
  ModbusContext ctx(modbus_new_rtu(device != nullptr && *device != '\0' ? name.c_str() : device,
                                   baud, parity, data_bits, stop_bits));
  if (!ctx) return nullptr;
  modbus_set_slave(ctx.get(), map::kUnitId);
  return std::make_unique<RtuLink>(std::move(ctx), name, baud);
}

RtuLink::RtuLink(ModbusContext ctx, std::string device, int baud)
    : ctx_(std::move(ctx)),
      device_(std::move(device)),
      baud_(baud),
      quiet_gap_(quiet_gap_for(baud)) {}

RtuLink::~RtuLink() { close(); }

bool RtuLink::open(std::chrono::milliseconds /*connect_wait*/) {
  close();
  if (opener_ ? !opener_(ctx_.get()) : modbus_connect(ctx_.get()) == -1) {
    // libmodbus leaves the system's error of the failed open or set-up.
    trace_.connect_rtu(device_.c_str(), baud_, platform::last_error());
    return false;
  }
  port_ = platform::serial_port_of(ctx_.get());
  if (!platform::set_exact_baud(ctx_.get(), baud_)) {
    trace_.baud_refused(device_.c_str(), baud_);
    close();
    return false;
  }
  trace_.connect_rtu(device_.c_str(), baud_, IoError::none);
  return true;
}

void RtuLink::close() noexcept {
  // Only an open port is handed to modbus_close: on Windows its serial
  // backend would close a stale handle a second time.
  if (!is_open()) return;
  modbus_close(ctx_.get());
  port_ = platform::kNoHandle;
  input_.clear();
}

void RtuLink::begin(const frame::Pdu& pdu, bool after_failure, Clock::duration bound) {
  const auto bytes = pdu.view();
  request_[0] = static_cast<std::uint8_t>(map::kUnitId);
  std::copy(bytes.begin(), bytes.end(), request_.begin() + 1);
  const std::uint16_t crc = crc16({request_.data(), 1 + bytes.size()});
  request_[1 + bytes.size()] = static_cast<std::uint8_t>(crc & 0xFF);
  request_[2 + bytes.size()] = static_cast<std::uint8_t>(crc >> 8);
  request_size_ = bytes.size() + 1 + kCrcSize;
  function_ = bytes[0];
  timeout_ = bound;
  input_.clear();
  if (!is_open()) return;
  if (after_failure) {
    const auto until = Clock::now() + bound;
    for (;;) {
      const auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) break;
      const std::span<std::uint8_t> room = input_.room();
      const platform::IoResult r =
          platform::serial_read(port_, room, room.size(),
                                std::chrono::ceil<platform::Micros>(std::min(left, quiet_gap_)));
      if (r.error != IoError::none) break;  // quiet, or a line that fails: the request will tell
      trace_.frame(trace::Frame::drained, room.first(r.bytes));
    }
  }
  discard_input();
}

SendResult RtuLink::send() {
  // A serial line has no connection to make again: every failure, a closed
  // port included, is waited out and retried within the bound.
  if (!is_open()) {
    trace_.send_failed(IoError::not_socket);
    return SendResult::failed;
  }
  const std::span<const std::uint8_t> frame{request_.data(), request_size_};
  return sent(platform::serial_write(port_, frame), frame, false);
}

RtuLink::Step RtuLink::next_frame(Clock::time_point until, std::size_t& length) {
  for (;;) {
    length = reply_length(input_.data(), input_.size());
    if (input_.size() >= length) return Step::frame;
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return Step::timed_out;
    const platform::IoResult r = platform::serial_read(port_, input_.room(), length - input_.size(),
                                                       std::chrono::ceil<platform::Micros>(left));
    read_error_ = r.error;
    switch (r.error) {
      case IoError::none:
        input_.arrived(r.bytes);
        break;
      case IoError::timed_out:
        return Step::timed_out;
      case IoError::closed:  // the line hung up
      case IoError::not_socket:
      case IoError::network_down:
        return Step::lost;
      default:
        return Step::failed;
    }
  }
}

bool RtuLink::answers_request(bool after_failure) const {
  if (input_.data()[0] != map::kUnitId) return false;
  return !after_failure || (input_.data()[1] & 0x7F) == function_;
}

ReceiveResult RtuLink::receive(Clock::time_point deadline, bool after_failure,
                               std::span<const std::uint8_t>& reply) {
  if (!is_open()) {
    trace_.lost(IoError::not_socket);
    return ReceiveResult::lost;
  }
  std::size_t length = 0;
  for (;;) {
    switch (next_frame(deadline, length)) {
      case Step::frame:
        break;
      case Step::lost:
        trace_.lost(read_error_);
        return ReceiveResult::lost;
      case Step::timed_out:
        trace_.timeout(timeout_, input_.pending());
        return ReceiveResult::failed;
      case Step::failed:
        trace_.receive_failed(read_error_);
        return ReceiveResult::failed;
    }
    if (!crc_ok(input_.data(), length)) {
      trace_.bad_reply("bad checksum", input_.pending());
      input_.clear();
      return ReceiveResult::failed;
    }
    if (answers_request(after_failure)) break;
    // Another unit's frame, or a late reply.
    trace_.frame(input_.data()[0] != map::kUnitId ? trace::Frame::other_unit : trace::Frame::late,
                 {input_.data(), length});
    input_.drop(length);
  }
  input_.take(length);

  if (after_failure) {
    // A late reply to the failed request may have come first, with this
    // request's answer right behind it.
    for (;;) {
      const auto until = std::min(deadline, Clock::now() + quiet_gap_);
      if (next_frame(until, length) != Step::frame || !crc_ok(input_.data(), length) ||
          !answers_request(true))
        break;
      trace_.frame(trace::Frame::late, input_.taken());
      input_.take(length);
    }
  }
  const std::span<const std::uint8_t> frame = input_.taken();
  trace_.frame(trace::Frame::received, frame);
  input_.clear();  // anything behind the reply is dropped
  reply = frame.subspan(1, frame.size() - 1 - kCrcSize);
  return ReceiveResult::reply;
}

void RtuLink::discard_input() {
  input_.clear();
  if (is_open()) modbus_flush(ctx_.get());
}

}  // namespace fieldlink::device
