// The in-memory link: a device::Link whose far end is the fuzzer's script in
// this process, on a virtual clock, so that one execution of a device
// target costs microseconds instead of round trips through the kernel. It
// is a test seam and no part of the library: the library's TCP and RTU
// links are fuzzed over real descriptors by fuzz_device_tcp and
// fuzz_device_rtu; through this link the same operations and the same
// checks go deep into the request layer above the links (recovery, reply
// checks, the operations' results and outputs), with send failures of
// every kind that real descriptors hardly ever give.
//
// It frames each request as the wire does (wire.h), hands the frame to the
// peer, which answers at once: every byte of the answer is in the link's
// input when send() returns. receive() takes the reply from that input by
// the rules every link keeps (a TCP reply by its transaction identifier, an
// RTU reply from unit 1 with a good CRC and, after a failure, the request's
// function code; a different frame right behind an RTU reply puts the line
// out of step); a reply that is not whole is a time-out, and the virtual
// clock moves on by the wait in force. Its own checks, per request: at most
// three sends whatever their failures, no resend after a send that went out
// in part or one that went out whole; at most four openings;
// one receive, only after a send that went out, with no wait longer than
// the time-out in force.
#pragma once

#include <chrono>
#include <memory>

#include "device/link.h"
#include "host.h"
#include "peer.h"

namespace fieldlink::fuzz {

// Every wait of a handle over the in-memory link is this many times shorter
// than the library's, so that a recovery pause (whole milliseconds) is none
// at all; the reply waits are on the virtual clock and cost nothing.
inline constexpr int kMemoryTimeDivisor = 1 << 14;

// One peer serves every input of a run, one after another (reset), so that
// its records, its script's scratch and the link's buffers keep their
// storage: once warm, an execution allocates next to nothing.
class MemoryPeer final : public Peer {
 public:
  MemoryPeer(Transport transport, Reader script)
      : transport_(transport), script_(transport, script) {}
  Transport transport() const { return transport_; }
  // Starts on another input: no connection, nothing received, the clock at
  // its start.
  void reset(Reader script);

  // The buffers of the link over this peer (one link at a time).
  struct LinkBuffers {
    Bytes input;    // what the device wrote that the link has not taken
    Bytes taken;    // the reply frame last taken; a reply points into it
    Bytes request;  // the request frame under way
  };
  LinkBuffers& link_buffers() { return buffers_; }

  // A new connection: its index.
  int connect();
  // The host closed connection `c`.
  void hang_up(int c);
  // A request frame sent over connection `c`: what became of it. Unless
  // its fate is another, it arrives, and the answer's bytes are appended to
  // `input`; `closed` is set when the device closes the connection behind
  // them (or the send broke it).
  SendFate offer(int c, std::span<const std::uint8_t> frame, Bytes& input, bool& closed);

  void set_op(int op) override { op_ = op; }
  int op() const { return op_; }
  void settle() override {}
  void finish() override;
  Clock::time_point now() const override { return now_; }
  void advance(Clock::duration d) { now_ += d; }

 private:
  Transport transport_;
  Script script_;
  Answer answer_;
  int op_ = -1;
  Clock::time_point now_{};
  std::vector<bool> open_;
  LinkBuffers buffers_;
};

class MemoryLink final : public device::Link {
 public:
  MemoryLink(Transport transport, MemoryPeer& peer, const bool& refuse)
      : transport_(transport),
        peer_(peer),
        refuse_(refuse),
        input_(peer.link_buffers().input),
        taken_(peer.link_buffers().taken),
        request_(peer.link_buffers().request) {
    input_.clear();
  }
  ~MemoryLink() override { close(); }

  bool open(std::chrono::milliseconds connect_wait) override;
  void close() noexcept override;
  bool is_open() const override { return connection_ >= 0; }
  void begin(const device::frame::Pdu& pdu, bool after_failure, Clock::duration bound) override;
  device::SendResult send() override;
  device::ReceiveResult receive(Clock::time_point deadline, bool after_failure,
                                std::span<const std::uint8_t>& reply) override;
  void discard_input() override { input_.clear(); }

 private:
  device::SendResult send_frame(std::span<const std::uint8_t> frame, bool tcp);
  device::ReceiveResult receive_tcp(std::span<const std::uint8_t>& reply);
  device::ReceiveResult receive_rtu(std::span<const std::uint8_t>& reply);
  // No whole reply: the link broke behind the bytes, or the wait ran out.
  device::ReceiveResult incomplete();
  void drop(std::size_t n) { input_.erase(input_.begin(), input_.begin() + static_cast<long>(n)); }

  Transport transport_;
  MemoryPeer& peer_;
  const bool& refuse_;
  int connection_ = -1;
  bool closed_by_peer_ = false;
  Bytes& input_;
  Bytes& taken_;  // the reply points into it

  std::uint16_t tid_ = 0;
  std::uint8_t function_ = 0;
  bool recovering_ = false;
  Clock::duration bound_{};
  Bytes& request_;
  // This request's sends, openings and receives, for the link's own checks.
  int op_ = -1;  // the host operation the request belongs to
  int sends_ = 0;
  bool partial_ = false;
  int opens_ = 0;
  bool sent_ = false;
  bool received_ = false;
};

// The target of the in-memory link with `transport`'s framing.
Target memory_target(Transport transport);

}  // namespace fieldlink::fuzz
