// Modbus TCP link. A reply is received whole by the link itself: the MBAP
// header gives its length, so one read that waits for what arrives (on
// Linux the read itself waits, under the socket's receive time-out)
// suffices when the reply comes in one piece (the usual case on a LAN), and
// further waits and reads happen only for what is missing. A reply whose transaction
// identifier is not this request's is a late answer to an earlier request:
// it is dropped and the wait goes on, within the same time-out.
//
// Stray bytes (anything that is neither this request's reply nor a whole
// late one) cost a healthy exchange no system call of its own:
//  - Each read asks for more than the reply, so that what has come behind
//    it is read with it; it is dropped there, and the next request first
//    drains the socket, as it does after any failed exchange.
//  - Bytes that arrive later, between two requests or while a reply is
//    awaited, stand in front of the next reply. A reply starts with its
//    request's transaction identifier and protocol identifier 0, a late one
//    with protocol identifier 0, unit 1 and a length a frame can have; in
//    front of either, a byte that starts neither is stray and dropped, and
//    the reply behind it is taken as if they had not come. Bytes that start
//    like a late reply (a reply's first bytes sent again, cut short) are
//    taken for one only while the bytes behind the header can be a reply to
//    a request of ours (told as soon as they are in, so that a length
//    longer than what follows is not waited out); otherwise they are stray,
//    and the reply that the length ran into is found behind them. A cut
//    copy of a single-register write's reply still passes for a late reply
//    (its echo can hold any bytes) and costs the exchange behind it its
//    reply.
#include "device/tcp_link.h"

#include <algorithm>

#include "device/register_map.h"

namespace fieldlink::device {
namespace {

using platform::IoError;

std::uint16_t word_at(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Send failures after which the connection is gone and must be made again.
bool is_broken_connection(IoError e) {
  switch (e) {
    case IoError::not_socket:
    case IoError::network_reset:
    case IoError::connection_aborted:
    case IoError::connection_reset:
    case IoError::not_connected:
    case IoError::shut_down:
    case IoError::connection_timed_out:
    case IoError::host_unreachable:
    case IoError::broken_pipe:
      return true;
    default:
      return false;
  }
}

// A wait for input that failed because the link itself is gone.
bool is_lost_wait(IoError e) { return e == IoError::network_down || e == IoError::not_socket; }

// A read that failed because the connection is gone; a peer that closed the
// connection counts as a reset.
bool is_lost_read(IoError e) {
  switch (e) {
    case IoError::closed:
    case IoError::not_connected:
    case IoError::network_reset:
    case IoError::not_socket:
    case IoError::shut_down:
    case IoError::connection_aborted:
    case IoError::connection_timed_out:
    case IoError::connection_reset:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::unique_ptr<TcpLink> TcpLink::create(const char* address, int port) {
  platform::SocketLayer layer;
  if (!layer.started()) {
    failure::note({.code = failure::Code::system, .what = "the socket layer could not be started"});
    return nullptr;
  }
  // libmodbus checks the address text's length (1 to 15 characters) and
  // prints why it refuses one; null stands for "0".
  ModbusContext ctx(modbus_new_tcp(address, port));
  if (!ctx) return nullptr;
  modbus_set_slave(ctx.get(), map::kUnitId);
  return std::make_unique<TcpLink>(std::move(layer), std::move(ctx),
                                   address != nullptr ? address : "0",
                                   static_cast<std::uint16_t>(port));
}

TcpLink::TcpLink(platform::SocketLayer layer, ModbusContext ctx, std::string address,
                 std::uint16_t port)
    : layer_(std::move(layer)), ctx_(std::move(ctx)), address_(std::move(address)), port_(port) {}

TcpLink::~TcpLink() { close(); }

bool TcpLink::open(std::chrono::milliseconds connect_wait) {
  close();
  const platform::Connection c = opener_
                                     ? opener_(address_, port_, connect_wait)
                                     : platform::tcp_connect(address_.c_str(), port_, connect_wait);
  socket_ = c.socket;
  // Sockets of the connection step can await a reply inside the read.
  waits_in_receive_ = !opener_;
  armed_timeout_ = {};
  trace_.connect_tcp(address_, port_, is_open() ? IoError::none : c.error);
  return is_open();
}

void TcpLink::close() noexcept {
  platform::socket_close(socket_);
  socket_ = platform::kNoHandle;
  input_.clear();
  drain_ = false;
}

void TcpLink::begin(const frame::Pdu& pdu, bool after_failure, Clock::duration bound) {
  timeout_ = bound;
  // Counted as libmodbus counts: 1, 2, ... 65535, 0, 1, ...
  transaction_id_ = transaction_id_ < 0xFFFF ? transaction_id_ + 1 : 0;
  const std::size_t length = pdu.view().size() + 1;  // unit identifier and PDU
  request_[0] = static_cast<std::uint8_t>(transaction_id_ >> 8);
  request_[1] = static_cast<std::uint8_t>(transaction_id_ & 0xFF);
  request_[2] = 0;  // protocol identifier: Modbus
  request_[3] = 0;
  request_[4] = static_cast<std::uint8_t>(length >> 8);
  request_[5] = static_cast<std::uint8_t>(length & 0xFF);
  request_[6] = static_cast<std::uint8_t>(map::kUnitId);
  std::copy(pdu.view().begin(), pdu.view().end(), request_.begin() + kHeader);
  request_size_ = kHeader + pdu.view().size();
  // After a failure the stream may hold the rest of a broken reply, and
  // bytes read behind the last reply say that more may follow them: drain
  // what has come. Otherwise the stream is in step, and whatever arrives
  // from now on in front of the reply is found by receive().
  if (after_failure || drain_) discard_input();
}

SendResult TcpLink::send() {
  if (!is_open()) {
    trace_.send_failed(IoError::not_socket);
    return SendResult::broken;
  }
  const std::span<const std::uint8_t> frame{request_.data(), request_size_};
  const platform::IoResult r = platform::socket_send(socket_, frame);
  return sent(r, frame, is_broken_connection(r.error));
}

ReceiveResult TcpLink::receive(Clock::time_point deadline, bool /*after_failure*/,
                               std::span<const std::uint8_t>& reply) {
  if (!is_open()) {
    trace_.lost(IoError::not_socket);
    return ReceiveResult::lost;
  }
  const auto failed = [this](IoError e, bool lost) {
    if (lost) {
      trace_.lost(e);
      return ReceiveResult::lost;
    }
    trace_.receive_failed(e);
    return ReceiveResult::failed;
  };
  bool first_wait = true;
  for (;;) {
    while (input_.size() >= kHeader) {
      if (word_at(input_.data()) != transaction_id_ && !is_late_header(input_.data())) {
        drop_stray();
        continue;
      }
      const std::size_t length = word_at(input_.data() + 4);  // unit identifier and PDU
      if (length < 2 || length > 1 + frame::kMaxPduLength) {
        // No Modbus frame is that long (or that short): the stream cannot
        // be read on from here.
        trace_.bad_reply("impossible length", input_.pending());
        input_.clear();
        return ReceiveResult::failed;
      }
      const std::size_t size = kHeader - 1 + length;
      if (word_at(input_.data()) != transaction_id_ &&
          !may_be_late_reply(input_.data(), std::min(input_.size(), size), size)) {
        drop_stray();
        continue;
      }
      if (input_.size() < size) break;
      input_.take(size);
      const std::span<const std::uint8_t> frame = input_.taken();
      if (word_at(&frame[0]) != transaction_id_) {
        trace_.frame(trace::Frame::late, frame);
        continue;
      }
      if (frame[2] != 0 || frame[3] != 0) {
        trace_.bad_reply("not Modbus", frame);
        return ReceiveResult::not_modbus;
      }
      trace_.frame(trace::Frame::received, frame);
      reply = frame.subspan(kHeader);
      if (input_.size() > 0) {
        // Behind the reply: stray bytes, or a reply sent twice. Dropped,
        // and the next request drains what may follow them.
        trace_.frame(trace::Frame::drained, input_.pending());
        input_.clear();
        drain_ = true;
      }
      return ReceiveResult::reply;
    }
    // The deadline is the time-out from just before the first wait: that
    // wait is given the time-out itself, without a look at the clock.
    const bool first = first_wait;
    first_wait = false;
    const auto left = first ? timeout_ : deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      trace_.timeout(timeout_, input_.pending());
      return ReceiveResult::failed;
    }
    const auto wait = std::chrono::ceil<platform::Micros>(left);
    platform::IoResult r;
    if (first && waits_in_receive_) {
      // The usual case, a reply in one piece: awaited and read in one call.
      r = platform::socket_receive_within(socket_, input_.room(), wait, armed_timeout_);
      if (r.error == IoError::would_block) continue;  // cut short: wait for what is left
    } else {
      const IoError waited = platform::socket_wait_readable(socket_, wait);
      if (waited != IoError::none && waited != IoError::timed_out)
        return failed(waited, is_lost_wait(waited));
      r = waited == IoError::timed_out ? platform::IoResult{0, IoError::timed_out}
                                       : platform::socket_receive(socket_, input_.room());
      if (r.error == IoError::would_block) continue;
    }
    if (r.error == IoError::timed_out) {
      trace_.timeout(timeout_, input_.pending());
      return ReceiveResult::failed;
    }
    if (r.error != IoError::none)
      return failed(r.error, is_lost_read(r.error) || is_lost_wait(r.error));
    input_.arrived(r.bytes);
  }
}

bool TcpLink::is_late_header(const std::uint8_t* header) {
  const std::size_t length = word_at(header + 4);
  return header[2] == 0 && header[3] == 0 && header[6] == map::kUnitId && length >= 2 &&
         length <= 1 + frame::kMaxPduLength;
}

bool TcpLink::may_be_late_reply(const std::uint8_t* frame, std::size_t have, std::size_t size) {
  if (have <= kHeader) return true;
  const std::size_t pdu = size - kHeader;  // 1 or more: the length is at least 2
  const std::uint8_t function = frame[kHeader];
  const auto at = [&](std::size_t i) { return kHeader + i < have ? frame[kHeader + i] : -1; };
  if (function & 0x80) return pdu == 2 && at(1) != 0;  // an exception code
  switch (function) {
    case 3: {
      const int bytes = at(1);  // the byte count
      return bytes < 0 || (pdu == 2 + static_cast<std::size_t>(bytes) && bytes > 0 &&
                           bytes % 2 == 0 && bytes <= 2 * map::kMaxReadRegisters);
    }
    case 6:
      return pdu == 5;
    case 16: {
      if (pdu != 5) return false;
      if (at(4) < 0) return true;
      const int count = at(3) << 8 | at(4);
      return count >= 1 && count <= map::kMaxWriteRegisters;
    }
    default:
      return false;
  }
}

void TcpLink::drop_stray() {
  // The first byte starts no frame; the stray run ends where one may start.
  std::size_t stray = 1;
  for (; stray + kHeader <= input_.size(); ++stray) {
    const std::uint8_t* at = input_.data() + stray;
    if (word_at(at) == transaction_id_ || is_late_header(at)) break;
  }
  // Of a run that reaches the end, the last bytes may begin a header.
  if (stray + kHeader > input_.size()) stray = input_.size() - (kHeader - 1);
  trace_.frame(trace::Frame::drained, {input_.data(), stray});
  input_.drop(stray);
}

void TcpLink::discard_input() {
  input_.clear();
  drain_ = false;
  if (is_open()) platform::socket_discard_input(socket_);
}

}  // namespace fieldlink::device
