// The library's traffic trace: one line per event on a device handle (the
// link opened or not, each frame sent and received, replies dropped, reply
// time-outs, exception replies, each recovery step), for host developers
// and technicians who need to see what went over the wire.
//
// It is off unless the environment variable FIELDLINK_TRACE names where the
// lines go: a file (appended to), a FIFO, or "stderr". A line reads
//
//   <microseconds, monotonic, since the first line> #<handle> <event>
//
// for example "170432 #1 send 00 01 00 00 00 06 01 03 00 00 00 01". The
// first line, of handle #0 (the trace itself), gives the wall-clock time at
// which the clock started; docs/trace.md describes every line.
//
// The trace never holds its host up: a line that cannot be written at once
// (a pipe that nobody reads) is dropped and counted, and the count is
// written before the next line that can be.
//
// Each handle takes a Tracer at creation. With the trace off, every event is
// one test of a null pointer, inline, and nothing else: no formatting, no
// allocation, no system call. With it on, the line is formatted into a
// buffer on the stack and written with one system call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/platform.h"

namespace fieldlink::trace {

// Where the lines go; defined in trace.cpp.
class Sink;

// What happened to a whole frame.
enum class Frame {
  sent,
  received,    // taken as the request's reply
  late,        // a reply to an earlier request, dropped
  repeated,    // the same reply once more, right behind it, dropped
  other_unit,  // a serial frame from another unit, dropped
  drained,     // bytes of an earlier exchange drained from the line before a request
};

// One handle's view of the trace: the sink (null when the trace is off) and
// the handle's number.
class Tracer {
 public:
  Tracer() = default;  // off
  // The trace as the environment set it (read on the first call), with the
  // next handle number when it is on.
  static Tracer for_new_handle() noexcept;

  bool on() const { return sink_ != nullptr; }

  // Connection attempts: `failure` null when the link opened, else why not.
  void connect_tcp(const std::string& address, std::uint16_t port, const char* failure) const {
    if (sink_) tcp_connect_line(address, port, failure);
  }
  void connect_rtu(const char* device, int baud, const char* failure) const {
    if (sink_) rtu_connect_line(device, baud, failure);
  }
  void disconnect() const {
    if (sink_) text("disconnect");
  }

  void frame(Frame what, std::span<const std::uint8_t> bytes) const {
    if (sink_) frame_line(what, bytes);
  }
  void send_failed(platform::IoError why) const {
    if (sink_) reason("send failed: ", why);
  }
  void send_partial(std::size_t sent, std::size_t size) const {
    if (sink_) partial_line(sent, size);
  }
  // No whole reply within `timeout`; `got` is what had come of one.
  void timeout(std::chrono::nanoseconds timeout, std::span<const std::uint8_t> got) const {
    if (sink_) timeout_line(timeout, got);
  }
  // The link broke while the reply was awaited.
  void lost(platform::IoError why) const {
    if (sink_) reason("lost: ", why);
  }
  // A wait or a read that failed without the link breaking.
  void receive_failed(platform::IoError why) const {
    if (sink_) reason("receive failed: ", why);
  }
  // A frame that cannot be read as a reply (`why`: "bad checksum", ...).
  void bad_reply(const char* why, std::span<const std::uint8_t> bytes) const {
    if (sink_) bad_reply_line(why, bytes);
  }
  void exception(std::uint8_t code) const {
    if (sink_) exception_line(code);
  }
  void mismatch() const {
    if (sink_) text("mismatch: the reply does not answer the request");
  }

  // Recovery steps of the request layer.
  void recovery(const char* step) const {  // "close", "reopen", "discard input"
    if (sink_) recovery_line(step);
  }
  void recovery_wait(std::chrono::milliseconds wait) const {
    if (sink_) wait_line(wait);
  }
  void give_up(int sends, int reconnections) const {
    if (sink_) give_up_line(sends, reconnections);
  }

 private:
  Tracer(const Sink* sink, unsigned handle) : sink_(sink), handle_(handle) {}

  // The formatting, out of line: reached only with the trace on.
  void text(const char* event) const;
  void reason(const char* event, platform::IoError why) const;
  void tcp_connect_line(const std::string& address, std::uint16_t port, const char* failure) const;
  void rtu_connect_line(const char* device, int baud, const char* failure) const;
  void frame_line(Frame what, std::span<const std::uint8_t> bytes) const;
  void partial_line(std::size_t sent, std::size_t size) const;
  void timeout_line(std::chrono::nanoseconds timeout, std::span<const std::uint8_t> got) const;
  void bad_reply_line(const char* why, std::span<const std::uint8_t> bytes) const;
  void exception_line(std::uint8_t code) const;
  void recovery_line(const char* step) const;
  void wait_line(std::chrono::milliseconds wait) const;
  void give_up_line(int sends, int reconnections) const;

  const Sink* sink_ = nullptr;
  unsigned handle_ = 0;
};

// The name of a Modbus exception code ("illegal data address").
const char* exception_name(std::uint8_t code) noexcept;

}  // namespace fieldlink::trace
