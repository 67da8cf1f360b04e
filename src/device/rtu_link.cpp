// Modbus RTU link. RTU frames carry nothing that ties a reply to its
// request, so the link keeps the line in step with its requests instead:
//  - Pending input is discarded before every request.
//  - After a failed exchange, its reply may still be on its way, up to one
//    time-out after the wait for it ended: the next request is not sent
//    before then (within the time-out in force), and what arrives meanwhile
//    is drained. When the late reply has come and the line has fallen quiet
//    behind it, the wait ends early.
//  - Input that nobody asked for, waiting when a request begins, says that
//    the last reply taken may have been an earlier request's: the request is
//    treated as one after a failure.
//  - A reply is taken only from unit 1 (broadcast 0 included, every other
//    address is another device's business) and with a good CRC; after a
//    failure, only with the request's own function code.
//  - A different frame right behind the one taken means the line is out of
//    step: the exchange fails, and the next request drains the line first.
//    The same frame once more is a reply sent twice and is dropped. In step,
//    this costs no system call: the read that takes the reply asks for more
//    than the reply, so what has come behind it is read with it, and what
//    comes later is found by the next request's look at the input. For
//    three time-outs after a failure, the line is given one quiet gap behind
//    each reply to show such a frame, so that a reply later than the wait
//    for it does not put the host one reply behind for good.
// A reply later than twice the time-out can still arrive inside the next
// request's wait and, with the same function code and length, cannot be
// told from its answer: nothing in an RTU frame says which request it
// answers. A longer time-out moves that bound.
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
  const std::uint8_t outstanding = function_;
  const Clock::duration outstanding_timeout = timeout_;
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
  recovering_ = after_failure;
  if (!is_open()) return;
  // One look at the input, which is also the flush when there is nothing to
  // flush.
  recovering_ = after_failure || platform::serial_pending(port_) > 0;
  if (!recovering_) return;
  drain(std::min(Clock::now() + bound, ended_ + outstanding_timeout), outstanding);
  discard_input();
}

void RtuLink::drain(Clock::time_point until, std::uint8_t outstanding) {
  bool answered = false;
  for (;;) {
    const auto stop = answered ? std::min(until, Clock::now() + quiet_gap_) : until;
    std::size_t length = 0;
    if (next_frame(stop, length) != Step::frame) break;  // quiet, or a line that fails
    if (!crc_ok(input_.data(), length)) {
      trace_.frame(trace::Frame::drained, input_.pending());
      input_.clear();
      continue;
    }
    answered = answered || is_answer_to(outstanding);
    trace_.frame(trace::Frame::drained, {input_.data(), length});
    input_.drop(length);
  }
  if (input_.size() > 0) trace_.frame(trace::Frame::drained, input_.pending());
  input_.clear();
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

RtuLink::Step RtuLink::next_frame(Clock::time_point until, std::size_t& length,
                                  Clock::duration first_wait) {
  for (;;) {
    length = reply_length(input_.data(), input_.size());
    if (length > kMaxAdu) return Step::too_long;
    if (input_.size() >= length) return Step::frame;
    const auto left = first_wait > Clock::duration::zero() ? first_wait : until - Clock::now();
    first_wait = Clock::duration::zero();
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

bool RtuLink::is_answer_to(std::uint8_t function) const {
  return input_.data()[0] == map::kUnitId && (input_.data()[1] & 0x7F) == function;
}

ReceiveResult RtuLink::receive(Clock::time_point deadline, bool /*after_failure*/,
                               std::span<const std::uint8_t>& reply) {
  const ReceiveResult result = receive_frame(deadline, reply);
  // A reply taken has set the time already.
  if (result != ReceiveResult::reply) ended_ = Clock::now();
  // The failed request's reply may come later than the wait that follows
  // (one time-out), and then throw the line out of step: watch for that
  // for two time-outs more.
  if (result != ReceiveResult::reply) wary_until_ = ended_ + 3 * timeout_;
  return result;
}

ReceiveResult RtuLink::receive_frame(Clock::time_point deadline,
                                     std::span<const std::uint8_t>& reply) {
  if (!is_open()) {
    trace_.lost(IoError::not_socket);
    return ReceiveResult::lost;
  }
  std::size_t length = 0;
  // The deadline is the time-out from just before the first wait: that wait
  // is given the time-out itself, without a look at the clock.
  Clock::duration first_wait = timeout_;
  for (;;) {
    const Step step = next_frame(deadline, length, first_wait);
    first_wait = Clock::duration::zero();
    switch (step) {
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
      case Step::too_long:
        // A byte count above 251: no frame, and the line cannot be read
        // on from here.
        trace_.bad_reply("impossible length", input_.pending());
        input_.clear();
        return ReceiveResult::failed;
    }
    if (!crc_ok(input_.data(), length)) {
      trace_.bad_reply("bad checksum", input_.pending());
      input_.clear();
      return ReceiveResult::failed;
    }
    const bool ours = input_.data()[0] == map::kUnitId;
    if (ours && (!recovering_ || is_answer_to(function_))) break;
    // Another unit's frame, or a late reply.
    trace_.frame(ours ? trace::Frame::late : trace::Frame::other_unit, {input_.data(), length});
    input_.drop(length);
  }
  input_.take(length);
  ended_ = Clock::now();
  if (out_of_step(deadline, length)) {
    input_.clear();
    return ReceiveResult::failed;
  }
  const std::span<const std::uint8_t> frame = input_.taken();
  trace_.frame(trace::Frame::received, frame);
  reply = frame.subspan(1, frame.size() - 1 - kCrcSize);
  return ReceiveResult::reply;
}

bool RtuLink::out_of_step(Clock::time_point deadline, std::size_t length) {
  // In step, only what the read of the reply brought with it is looked at,
  // so that an exchange in step pays nothing for it (what comes later meets
  // the next request's look at the input); for a while after a failure,
  // when a reply later than any wait may still come, the line gets one
  // quiet gap to show a frame right behind.
  const bool wary = ended_ < wary_until_;
  if (!wary && input_.size() == 0) return false;
  std::size_t next = 0;
  const Step step = next_frame(std::min(deadline, Clock::now() + quiet_gap_), next);
  if (step != Step::frame && input_.size() == 0) return false;  // nothing behind it
  const std::span<const std::uint8_t> taken = input_.taken();
  if (step == Step::frame && next == length &&
      std::equal(taken.begin(), taken.end(), input_.data())) {
    trace_.frame(trace::Frame::repeated, taken);
    input_.clear();  // anything behind the two is dropped with the next flush
    return false;
  }
  // A different frame right behind the one taken: the line is out of step
  // with its requests, and the reply cannot be trusted.
  trace_.bad_reply("out of step, behind the reply", input_.pending());
  return true;
}

void RtuLink::discard_input() {
  input_.clear();
  if (is_open()) modbus_flush(ctx_.get());
}

}  // namespace fieldlink::device
