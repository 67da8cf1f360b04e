// The trace's one piece of library-wide state, and the formatting of its
// lines.
#include "trace/trace.h"

#include <array>
#include <atomic>
#include <mutex>
#include <string_view>

namespace fieldlink::trace {

// Where the lines go: a file or standard error, opened once.
class Sink {
 public:
  explicit Sink(platform::Handle handle) : handle_(handle) {}
  bool open() const { return handle_ != platform::kNoHandle; }
  // One system call per line; the lock keeps the lines of this process
  // whole where appending is not atomic by itself (Wine's emulation).
  void write(std::span<const char> line) const {
    const std::lock_guard<std::mutex> hold(lock_);
    platform::write_line(handle_, line);
  }

 private:
  platform::Handle handle_;
  mutable std::mutex lock_;
};

namespace {

// Library-wide on purpose: the trace is switched on from the environment
// (FIELDLINK_TRACE), so that a host which cannot be rebuilt still gets it,
// and every handle of the process writes to the one place it names.
//
// The variable is read on first use, when the first handle is created, not
// at load: on Windows nothing may happen in DllMain beyond returning TRUE,
// and a function-local static is initialised exactly once even when several
// threads create handles at the same time. A path that cannot be opened
// leaves the trace off, silently. The sink is never closed (its handle goes
// with the process), so that handles destroyed late still trace safely.
const Sink* environment_sink() noexcept {
  static const Sink sink(platform::open_trace(platform::environment_variable("FIELDLINK_TRACE")));
  return sink.open() ? &sink : nullptr;
}

// Handle numbers, given at creation while the trace is on: 1, 2, ...
std::atomic<unsigned> g_last_handle{0};

// One line, built on the stack. The longest (a frame of 260 bytes in hex)
// takes under 900 characters; anything longer is cut, never overrun.
class Line {
 public:
  explicit Line(unsigned handle) {
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    number(static_cast<unsigned long long>(now.count())).put(" #").number(handle).put(" ");
  }

  Line& put(std::string_view text) {
    for (const char c : text) {
      if (size_ == buf_.size() - 1) break;  // room for the line feed
      buf_[size_++] = c;
    }
    return *this;
  }

  Line& number(unsigned long long value) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0) put(std::string_view(&digits[--n], 1));
    return *this;
  }

  // The bytes as two lower-case hex digits each, one space apart.
  Line& hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const char pair[3] = {' ', kDigits[bytes[i] >> 4], kDigits[bytes[i] & 0xF]};
      put(i == 0 ? std::string_view(pair + 1, 2) : std::string_view(pair, 3));
    }
    return *this;
  }

  void write_to(const Sink& sink) {
    buf_[size_++] = '\n';
    sink.write({buf_.data(), size_});
  }

 private:
  std::array<char, 1024> buf_;
  std::size_t size_ = 0;
};

const char* frame_event(Frame what) {
  switch (what) {
    case Frame::sent:
      return "send ";
    case Frame::received:
      return "recv ";
    case Frame::late:
      return "drop late reply ";
    case Frame::repeated:
      return "drop repeated reply ";
    case Frame::other_unit:
      return "drop other unit ";
    case Frame::drained:
      return "drain ";
  }
  return "frame ";
}

}  // namespace

const char* exception_name(std::uint8_t code) noexcept {
  switch (code) {
    case 1:
      return "illegal function";
    case 2:
      return "illegal data address";
    case 3:
      return "illegal data value";
    case 4:
      return "server device failure";
    case 5:
      return "acknowledge";
    case 6:
      return "server device busy";
    case 8:
      return "memory parity error";
    case 10:
      return "gateway path unavailable";
    case 11:
      return "gateway target device failed to respond";
    default:
      return "unknown exception";
  }
}

Tracer Tracer::for_new_handle() noexcept {
  const Sink* sink = environment_sink();
  if (sink == nullptr) return {};
  return {sink, g_last_handle.fetch_add(1, std::memory_order_relaxed) + 1};
}

void Tracer::text(const char* event) const { Line(handle_).put(event).write_to(*sink_); }

void Tracer::reason(const char* event, platform::IoError why) const {
  Line(handle_).put(event).put(platform::describe(why)).write_to(*sink_);
}

void Tracer::tcp_connect_line(const std::string& address, std::uint16_t port,
                              const char* failure) const {
  Line(handle_)
      .put("connect tcp ")
      .put(address)
      .put(":")
      .number(port)
      .put(": ")
      .put(failure != nullptr ? failure : "ok")
      .write_to(*sink_);
}

void Tracer::rtu_connect_line(const char* device, int baud, const char* failure) const {
  Line(handle_)
      .put("connect rtu ")
      .put(device)
      .put(" at ")
      .number(static_cast<unsigned>(baud))
      .put(" baud: ")
      .put(failure != nullptr ? failure : "ok")
      .write_to(*sink_);
}

void Tracer::frame_line(Frame what, std::span<const std::uint8_t> bytes) const {
  Line(handle_).put(frame_event(what)).hex(bytes).write_to(*sink_);
}

void Tracer::partial_line(std::size_t sent, std::size_t size) const {
  Line(handle_)
      .put("send partial: ")
      .number(sent)
      .put(" of ")
      .number(size)
      .put(" bytes")
      .write_to(*sink_);
}

void Tracer::timeout_line(std::chrono::nanoseconds timeout,
                          std::span<const std::uint8_t> got) const {
  Line line(handle_);
  line.put("timeout: no reply within ")
      .number(static_cast<unsigned long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()))
      .put(" ms");
  if (!got.empty()) line.put(", got ").hex(got);
  line.write_to(*sink_);
}

void Tracer::bad_reply_line(const char* why, std::span<const std::uint8_t> bytes) const {
  Line(handle_).put("bad reply: ").put(why).put(" ").hex(bytes).write_to(*sink_);
}

void Tracer::exception_line(std::uint8_t code) const {
  Line(handle_)
      .put("exception ")
      .number(code)
      .put(" (")
      .put(exception_name(code))
      .put(")")
      .write_to(*sink_);
}

void Tracer::recovery_line(const char* step) const {
  Line(handle_).put("recovery: ").put(step).write_to(*sink_);
}

void Tracer::wait_line(std::chrono::milliseconds wait) const {
  Line(handle_)
      .put("recovery: wait ")
      .number(static_cast<unsigned long long>(wait.count()))
      .put(" ms")
      .write_to(*sink_);
}

void Tracer::give_up_line(int sends, int reconnections) const {
  Line(handle_)
      .put("recovery: give up after ")
      .number(static_cast<unsigned>(sends))
      .put(sends == 1 ? " send, " : " sends, ")
      .number(static_cast<unsigned>(reconnections))
      .put(reconnections == 1 ? " reconnection" : " reconnections")
      .write_to(*sink_);
}

}  // namespace fieldlink::trace
