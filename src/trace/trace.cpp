// The trace's one piece of library-wide state, and the formatting of its
// lines.
#include "trace/trace.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <string_view>

namespace fieldlink::trace {

namespace {

// One line, built on the stack. The longest (a frame of 260 bytes in hex)
// takes under 900 characters; anything longer is cut, never overrun.
class Line {
 public:
  // "<microseconds from `start` to `at`> #<handle> "
  Line(std::chrono::steady_clock::time_point start, unsigned handle,
       std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now()) {
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(at - start);
    number(static_cast<unsigned long long>(std::max<long long>(since.count(), 0)))
        .put(" #")
        .number(handle)
        .put(" ");
  }

  Line& put(std::string_view text) {
    const std::size_t room = buf_.size() - 1 - size_;  // room for the line feed
    const std::size_t n = std::min(room, text.size());
    std::copy_n(text.data(), n, buf_.data() + size_);
    size_ += n;
    return *this;
  }

  Line& number(unsigned long long value, int width = 1) {
    char digits[24];
    char* const end = digits + sizeof digits;
    char* first = end;
    do {
      *--first = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 || end - first < std::min(width, static_cast<int>(sizeof digits)));
    return put(std::string_view(first, static_cast<std::size_t>(end - first)));
  }

  // The bytes as two lower-case hex digits each, one space apart.
  Line& hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // Three characters a byte (the first without its space): enough for
    // more than a whole line, which put() cuts.
    std::array<char, 3 * 342> text;
    const std::size_t count = std::min(bytes.size(), text.size() / 3);
    for (std::size_t i = 0; i < count; ++i) {
      text[3 * i] = ' ';
      text[3 * i + 1] = kDigits[bytes[i] >> 4];
      text[3 * i + 2] = kDigits[bytes[i] & 0xF];
    }
    return count == 0 ? *this : put(std::string_view(text.data() + 1, 3 * count - 1));
  }

  // UTC, to the microsecond: "2026-12-24T13:50:07.123456Z".
  Line& wall_clock(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto day = floor<days>(t);
    const year_month_day date{day};
    const hh_mm_ss time{floor<microseconds>(t - day)};
    number(static_cast<unsigned>(static_cast<int>(date.year())), 4).put("-");
    number(static_cast<unsigned>(date.month()), 2).put("-");
    number(static_cast<unsigned>(date.day()), 2).put("T");
    number(static_cast<unsigned long long>(time.hours().count()), 2).put(":");
    number(static_cast<unsigned long long>(time.minutes().count()), 2).put(":");
    number(static_cast<unsigned long long>(time.seconds().count()), 2).put(".");
    return number(static_cast<unsigned long long>(time.subseconds().count()), 6).put("Z");
  }

  void write(const Sink& sink);

  std::span<const char> finished() {
    buf_[size_++] = '\n';
    return {buf_.data(), size_};
  }

 private:
  std::array<char, 1024> buf_;
  std::size_t size_ = 0;
};

}  // namespace

// Where the lines go: a file or standard error, opened once. Its clock
// starts with its first line, which says what the clock is and when, by the
// wall clock, it started. A line that cannot be written at once is dropped
// and counted; the count is written before the next line that can be.
class Sink {
 public:
  explicit Sink(platform::TraceOutput* output) : output_(output) {
    if (!open()) return;
    Line first(start_, 0, start_);
    first.put("trace: clock: microseconds, monotonic, since ").wall_clock(wall_start_);
    write(first);
  }
  bool open() const { return output_ != nullptr; }
  std::chrono::steady_clock::time_point start() const { return start_; }

  // One system call per line; the lock keeps the lines of this process
  // whole where appending is not atomic by itself (Wine's emulation).
  void write(Line& line) const {
    const std::lock_guard<std::mutex> hold(lock_);
    if (dropped_ > 0) {
      Line note(start_, 0);
      note.put("trace: dropped ").number(dropped_).put(dropped_ == 1 ? " line" : " lines");
      if (!platform::write_line(*output_, note.finished())) {
        ++dropped_;
        return;
      }
      dropped_ = 0;
    }
    if (!platform::write_line(*output_, line.finished())) ++dropped_;
  }

 private:
  platform::TraceOutput* output_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  const std::chrono::system_clock::time_point wall_start_ = std::chrono::system_clock::now();
  mutable std::mutex lock_;
  mutable unsigned long long dropped_ = 0;  // since the last line written
};

namespace {

void Line::write(const Sink& sink) { sink.write(*this); }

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

// Handle numbers, given at creation while the trace is on: 1, 2, ... (0 is
// the trace's own).
std::atomic<unsigned> g_last_handle{0};

// A line of handle `handle` on `sink`.
Line line_of(const Sink& sink, unsigned handle) { return Line(sink.start(), handle); }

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

void Tracer::text(const char* event) const { line_of(*sink_, handle_).put(event).write(*sink_); }

void Tracer::reason(const char* event, platform::IoError why) const {
  line_of(*sink_, handle_).put(event).put(platform::describe(why)).write(*sink_);
}

void Tracer::tcp_connect_line(const std::string& address, std::uint16_t port,
                              const char* failure) const {
  line_of(*sink_, handle_)
      .put("connect tcp ")
      .put(address)
      .put(":")
      .number(port)
      .put(": ")
      .put(failure != nullptr ? failure : "ok")
      .write(*sink_);
}

void Tracer::rtu_connect_line(const char* device, int baud, const char* failure) const {
  line_of(*sink_, handle_)
      .put("connect rtu ")
      .put(device)
      .put(" at ")
      .number(static_cast<unsigned>(baud))
      .put(" baud: ")
      .put(failure != nullptr ? failure : "ok")
      .write(*sink_);
}

void Tracer::frame_line(Frame what, std::span<const std::uint8_t> bytes) const {
  line_of(*sink_, handle_).put(frame_event(what)).hex(bytes).write(*sink_);
}

void Tracer::partial_line(std::size_t sent, std::size_t size) const {
  line_of(*sink_, handle_)
      .put("send partial: ")
      .number(sent)
      .put(" of ")
      .number(size)
      .put(" bytes")
      .write(*sink_);
}

void Tracer::timeout_line(std::chrono::nanoseconds timeout,
                          std::span<const std::uint8_t> got) const {
  Line line = line_of(*sink_, handle_);
  line.put("timeout: no reply within ")
      .number(static_cast<unsigned long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()))
      .put(" ms");
  if (!got.empty()) line.put(", got ").hex(got);
  line.write(*sink_);
}

void Tracer::bad_reply_line(const char* why, std::span<const std::uint8_t> bytes) const {
  line_of(*sink_, handle_).put("bad reply: ").put(why).put(" ").hex(bytes).write(*sink_);
}

void Tracer::exception_line(std::uint8_t code) const {
  line_of(*sink_, handle_)
      .put("exception ")
      .number(code)
      .put(" (")
      .put(exception_name(code))
      .put(")")
      .write(*sink_);
}

void Tracer::recovery_line(const char* step) const {
  line_of(*sink_, handle_).put("recovery: ").put(step).write(*sink_);
}

void Tracer::wait_line(std::chrono::milliseconds wait) const {
  line_of(*sink_, handle_)
      .put("recovery: wait ")
      .number(static_cast<unsigned long long>(wait.count()))
      .put(" ms")
      .write(*sink_);
}

void Tracer::give_up_line(int sends, int reconnections) const {
  line_of(*sink_, handle_)
      .put("recovery: give up after ")
      .number(static_cast<unsigned>(sends))
      .put(sends == 1 ? " send, " : " sends, ")
      .number(static_cast<unsigned>(reconnections))
      .put(reconnections == 1 ? " reconnection" : " reconnections")
      .write(*sink_);
}

}  // namespace fieldlink::trace
