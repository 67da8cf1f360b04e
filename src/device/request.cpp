// The request layer: every read, write and command word of every operation
// is one exchange here, with bounded link recovery, over whichever link the
// handle has. The time-out in force is the request's own value: it bounds
// the reply wait, every recovery wait and the connection wait of a
// reopening.
//
// Sending and receiving are two separate steps so that a failed send is told
// apart exactly from a failed receive. Only a request none of whose bytes
// left is sent again: once a frame has gone out (a command word, say), a lost
// reply fails the request and the frame is never delivered a second time.
//
// Send failures, at most three sends for a request in all, whatever mix of
// failures it meets:
//  - A broken connection closes the link; unless this request has already
//    reconnected more than kReconnectLimit times or made its last send, the
//    layer waits one time-out, opens the link again (its result does not
//    matter: a failed reopening shows as the next send's failure) and sends
//    again. With the limit of 1: at most three sends, two waits and two
//    connection attempts, then -1 with the link left closed. The next
//    request starts again from zero and reopens the link itself.
//  - Any other failure (and every failure on a serial line, which is never
//    closed and reopened for it) waits one time-out, discards pending input
//    and sends again, so that a request on a serial port that keeps
//    failing, or on a closed one, returns after three sends and two waits.
//  Counted apart, two broken connections and two other failures would send
//  one request five times with four waits between: the one count of sends
//  keeps every mix within the bound of either kind alone.
//
// Receive failures: a reply time-out fails the request and leaves the link
// alone. A link that broke while waiting is closed, opened again once, and
// the request fails. Reads of holding registers close and reopen the link
// once more after any failed receive.
#include <algorithm>

#include "device/device.h"
#include "failure/failure.h"
#include "platform/platform.h"

namespace fieldlink::device {
namespace {

// Reconnections one request may make beyond the first.
constexpr int kReconnectLimit = 1;
// Sends of one request, the first one included, whatever their failures.
constexpr int kMaxSends = 3;

// A request given up after its reconnections: when the last one failed,
// that is why; otherwise the last send's failure, as noted, is.
void note_link_gone() {
  const failure::Cause& connect = failure::last_connect();
  if (connect.code == failure::Code::none) return;
  failure::note({.code = failure::Code::link_broken,
                 .what = "the link broke and could not be made again",
                 .detail = connect.what});
}

}  // namespace

void Device::wait_one_timeout(map::Timeout timeout) {
  trace_.recovery_wait(pause(timeout));
  platform::sleep_for(pause(timeout));
}

void Device::close_link() {
  if (trace_.on() && link_->is_open()) trace_.recovery("close");
  link_->close();
}

void Device::reopen(map::Timeout timeout) {
  close_link();
  trace_.recovery("reopen");
  link_->open(pause(timeout));
}

bool Device::send_with_recovery(map::Timeout timeout) {
  int reconnections = 0;
  for (int sends = 1;; ++sends) {
    switch (link_->send()) {
      case SendResult::sent:
        return true;
      case SendResult::partial:
        return false;
      case SendResult::broken:
        close_link();
        if (reconnections > kReconnectLimit || sends >= kMaxSends) {
          trace_.give_up(sends, reconnections);
          if (reconnections > 0) note_link_gone();
          return false;
        }
        ++reconnections;
        wait_one_timeout(timeout);
        reopen(timeout);
        break;
      case SendResult::failed:
        if (sends >= kMaxSends) {
          trace_.give_up(sends, reconnections);
          return false;
        }
        wait_one_timeout(timeout);
        if (link_->is_open()) {
          trace_.recovery("discard input");
          link_->discard_input();
        }
        break;
    }
  }
}

int Device::exchange(const frame::Pdu& request, RequestKind kind, map::Timeout timeout,
                     std::span<const std::uint8_t>& reply) {
  const bool after_failure = after_failure_;
  link_->begin(request, after_failure, reply_wait(timeout));
  // Until the reply proves otherwise, this exchange has failed.
  after_failure_ = true;
  if (!send_with_recovery(timeout)) return -1;

  const auto deadline = Clock::now() + reply_wait(timeout);
  const ReceiveResult received = link_->receive(deadline, after_failure, reply);
  if (received != ReceiveResult::reply) {
    if (received == ReceiveResult::lost) reopen(timeout);
    if (kind == RequestKind::read && received != ReceiveResult::not_modbus) reopen(timeout);
    return -1;
  }

  const frame::ReplyCheck check = frame::check_reply(request.view(), reply);
  switch (check.verdict) {
    case frame::ReplyCheck::Verdict::answered:
      after_failure_ = false;
      return check.count;
    case frame::ReplyCheck::Verdict::exception:
      // A whole, well-formed frame: the two sides are still in step.
      trace_.exception(check.exception);
      failure::note({.code = failure::Code::exception, .exception = check.exception});
      after_failure_ = false;
      return -1;
    case frame::ReplyCheck::Verdict::mismatch:
      trace_.mismatch();
      failure::note(
          {.code = failure::Code::bad_reply, .what = "a reply that does not answer the request"});
      break;
  }
  return -1;
}

int Device::read_registers(std::uint16_t address, std::uint16_t count, std::uint16_t* dest,
                           map::Timeout timeout) {
  // Refused before anything is sent, as libmodbus refuses it.
  if (count > map::kMaxReadRegisters) {
    failure::note_invalid("more than 125 registers");
    return -1;
  }
  const frame::Pdu request = frame::read_holding_registers(address, count);
  std::span<const std::uint8_t> reply;
  const int rc = exchange(request, RequestKind::read, timeout, reply);
  if (rc > 0) frame::copy_registers(reply, rc, dest);
  return rc;
}

int Device::write_registers(std::uint16_t address, std::uint16_t count, const std::uint16_t* src,
                            map::Timeout timeout) {
  if (count > map::kMaxWriteRegisters) {
    failure::note_invalid("more than 123 registers");
    return -1;
  }
  const frame::Pdu request = frame::write_multiple_registers(address, count, src);
  std::span<const std::uint8_t> reply;
  return exchange(request, RequestKind::write, timeout, reply);
}

int Device::write_register(std::uint16_t address, std::uint16_t value, map::Timeout timeout) {
  const frame::Pdu request = frame::write_single_register(address, value);
  std::span<const std::uint8_t> reply;
  return exchange(request, RequestKind::write, timeout, reply);
}

}  // namespace fieldlink::device
