#include "memory_link.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace fieldlink::fuzz {
namespace {

using device::ReceiveResult;
using device::SendResult;
using platform::IoError;

// A request is sent at most three times, whatever mix of broken connections
// and other failures its sends meet, never again after a send that went out
// in part; it opens
// the link at most four times: two reconnections, one after a link lost
// while waiting and a read's own reopening.
constexpr int kMaxSends = 3;
constexpr int kMaxOpens = 4;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "broken promise (link): %s\n", what);
  std::abort();
}

}  // namespace

void MemoryPeer::reset(Reader script) {
  script_.reset(script);
  clear_record();
  op_ = -1;
  now_ = {};
  open_.clear();
}

int MemoryPeer::connect() {
  open_.push_back(true);
  return add_stream();
}

void MemoryPeer::hang_up(int c) { open_[static_cast<std::size_t>(c)] = false; }

SendFate MemoryPeer::offer(int c, std::span<const std::uint8_t> frame, Bytes& input, bool& closed) {
  const std::uint8_t step = script_.step();
  const SendFate fate = Script::fate_of(step);
  if (fate == SendFate::breaks) closed = true;
  if (fate != SendFate::arrives) return fate;
  record_received(frame, op_, c);
  Answer& a = answer_;
  script_.answer(step, frame, a);
  Bytes& s = stream(c);
  s.insert(s.end(), a.out.begin(), a.out.end());
  input.insert(input.end(), a.out.begin(), a.out.end());
  if (a.close_after) closed = true;
  return fate;
}

void MemoryPeer::finish() {
  if (std::find(open_.begin(), open_.end(), true) != open_.end())
    broken("a connection is still open after the handle is gone");
}

bool MemoryLink::open(std::chrono::milliseconds /*connect_wait*/) {
  close();
  if (peer_.op() == op_ && ++opens_ > kMaxOpens)
    broken("a request opened the link more than four times");
  const IoError result = refuse_ ? IoError::connection_refused : IoError::none;
  if (!refuse_) connection_ = peer_.connect();
  if (transport_ == Transport::tcp)
    trace_.connect_tcp("memory", 502, result);
  else
    trace_.connect_rtu("memory", 115200, result);
  return is_open();
}

void MemoryLink::close() noexcept {
  if (connection_ >= 0) peer_.hang_up(connection_);
  connection_ = -1;
  closed_by_peer_ = false;
  input_.clear();
}

void MemoryLink::begin(const device::frame::Pdu& pdu, bool after_failure, Clock::duration bound) {
  const auto bytes = pdu.view();
  // Counted as libmodbus counts: 1, 2, ... 65535, 0, 1, ...
  tid_ = tid_ < 0xFFFF ? static_cast<std::uint16_t>(tid_ + 1) : 0;
  put_adu(request_, transport_, tid_, kUnit, bytes);
  function_ = bytes[0];
  bound_ = bound;
  // Input nobody asked for says that the last reply taken may have been an
  // earlier request's (RTU); either way it answers nothing of this one.
  recovering_ = after_failure || !input_.empty();
  input_.clear();
  op_ = peer_.op();
  sends_ = 0;
  partial_ = false;
  opens_ = 0;
  sent_ = false;
  received_ = false;
}

SendResult MemoryLink::send() {
  if (sends_ >= kMaxSends) broken("a request was sent a fourth time");
  if (partial_) broken("a request was sent again after it went out in part");
  if (sent_) broken("a request was sent again after it went out");
  const std::span<const std::uint8_t> frame{request_};
  const bool tcp = transport_ == Transport::tcp;
  const SendResult result = send_frame(frame, tcp);
  ++sends_;
  partial_ = result == SendResult::partial;
  return result;
}

SendResult MemoryLink::send_frame(std::span<const std::uint8_t> frame, bool tcp) {
  if (!is_open()) {
    trace_.send_failed(IoError::not_socket);
    return tcp ? SendResult::broken : SendResult::failed;
  }
  if (closed_by_peer_)  // writing to a connection the device has closed
    return sent({0, tcp ? IoError::broken_pipe : IoError::other}, frame, tcp);
  switch (peer_.offer(connection_, frame, input_, closed_by_peer_)) {
    case SendFate::arrives:
      sent_ = true;
      return sent({frame.size(), IoError::none}, frame, false);
    case SendFate::fails:
      return sent({0, IoError::would_block}, frame, false);
    case SendFate::breaks:
      return sent({0, tcp ? IoError::connection_reset : IoError::other}, frame, tcp);
    case SendFate::partial:
      return sent({frame.size() / 2, IoError::none}, frame, false);
  }
  return SendResult::failed;
}

ReceiveResult MemoryLink::receive(Clock::time_point deadline, bool /*after_failure*/,
                                  std::span<const std::uint8_t>& reply) {
  if (!sent_) broken("a reply was awaited for a request that did not go out");
  if (received_) broken("a reply was awaited twice for one request");
  received_ = true;
  if (deadline - Clock::now() > bound_) broken("a reply wait longer than the time-out in force");
  if (!is_open()) {
    trace_.lost(IoError::not_socket);
    return ReceiveResult::lost;
  }
  return transport_ == Transport::tcp ? receive_tcp(reply) : receive_rtu(reply);
}

ReceiveResult MemoryLink::incomplete() {
  if (closed_by_peer_) {
    trace_.lost(IoError::closed);
    return ReceiveResult::lost;
  }
  peer_.advance(bound_);
  trace_.timeout(bound_, input_);
  return ReceiveResult::failed;
}

ReceiveResult MemoryLink::receive_tcp(std::span<const std::uint8_t>& reply) {
  while (input_.size() >= kTcpHeader) {
    const std::size_t length = word_at(input_, 4);
    if (length < 2 || length > 1 + device::frame::kMaxPduLength) {
      trace_.bad_reply("impossible length", input_);
      input_.clear();
      return ReceiveResult::failed;
    }
    const std::size_t size = kTcpHeader - 1 + length;
    if (input_.size() < size) break;
    taken_.assign(input_.begin(), input_.begin() + static_cast<long>(size));
    drop(size);
    if (word_at(taken_, 0) != tid_) {
      trace_.frame(trace::Frame::late, taken_);
      continue;
    }
    if (taken_[2] != 0 || taken_[3] != 0) {
      trace_.bad_reply("not Modbus", taken_);
      return ReceiveResult::not_modbus;
    }
    trace_.frame(trace::Frame::received, taken_);
    reply = std::span<const std::uint8_t>(taken_).subspan(kTcpHeader);
    return ReceiveResult::reply;
  }
  return incomplete();
}

ReceiveResult MemoryLink::receive_rtu(std::span<const std::uint8_t>& reply) {
  // The length of the frame at the front, as far as its first bytes tell.
  const auto length_of = [this] {
    if (input_.size() < 2) return std::size_t{5};
    const std::uint8_t function = input_[1];
    if (function & 0x80) return std::size_t{5};
    if (function == 3) return input_.size() < 3 ? std::size_t{5} : std::size_t{5} + input_[2];
    if (function == 6 || function == 16) return std::size_t{8};
    return std::size_t{4};
  };
  for (;;) {
    const std::size_t length = length_of();
    if (input_.size() < length) return incomplete();
    const std::span<const std::uint8_t> frame(input_.data(), length);
    const std::uint16_t crc = crc16(frame.first(length - 2));
    if (frame[length - 2] != (crc & 0xFF) || frame[length - 1] != (crc >> 8)) {
      trace_.bad_reply("bad checksum", input_);
      input_.clear();
      return ReceiveResult::failed;
    }
    const bool ours = frame[0] == kUnit;
    if (ours && (!recovering_ || (frame[1] & 0x7F) == function_)) {
      taken_.assign(frame.begin(), frame.end());
      drop(length);
      break;
    }
    trace_.frame(ours ? trace::Frame::late : trace::Frame::other_unit, frame);
    drop(length);
  }
  // Behind the reply: nothing, the same frame again, or a line out of step.
  if (!input_.empty()) {
    if (input_.size() >= taken_.size() &&
        std::equal(taken_.begin(), taken_.end(), input_.begin())) {
      trace_.frame(trace::Frame::repeated, taken_);
      input_.clear();
    } else {
      trace_.bad_reply("out of step, behind the reply", input_);
      input_.clear();
      return ReceiveResult::failed;
    }
  }
  trace_.frame(trace::Frame::received, taken_);
  reply = std::span<const std::uint8_t>(taken_).subspan(1, taken_.size() - 3);
  return ReceiveResult::reply;
}

Target memory_target(Transport transport) {
  return {transport, kMemoryTimeDivisor, Clock::duration::zero(),
          [](Transport t, Reader script) -> Peer& {
            static MemoryPeer peer(t, script);
            peer.reset(script);
            return peer;
          },
          [](Peer& p, const bool& refuse) -> std::unique_ptr<device::Link> {
            auto& peer = static_cast<MemoryPeer&>(p);
            return std::make_unique<MemoryLink>(peer.transport(), peer, refuse);
          }};
}

}  // namespace fieldlink::fuzz
