#include "core.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>

namespace fieldlink::testdevice::detail {
namespace {

constexpr uint8_t kReadHolding = 3;
constexpr uint8_t kWriteSingle = 6;
constexpr uint8_t kWriteMultiple = 16;
constexpr uint16_t kMaxRead = 125;   // registers per FC 3 request
constexpr uint16_t kMaxWrite = 123;  // registers per FC 16 request

constexpr uint8_t kIllegalFunction = 1;
constexpr uint8_t kIllegalAddress = 2;
constexpr uint8_t kIllegalValue = 3;

uint16_t word_at(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Does no bounds check. The longest PDU built here is a read of 125 registers, 2 + 250 bytes, plus
// the extra word of Fault::bad_count: 254 of the 256 bytes.
void put_byte(Pdu& pdu, uint8_t byte) { pdu.bytes[pdu.size++] = byte; }

void put_word(Pdu& pdu, uint16_t word) {
  put_byte(pdu, static_cast<uint8_t>(word >> 8));
  put_byte(pdu, static_cast<uint8_t>(word & 0xFF));
}

// Starts the PDU afresh and sets the high bit of the function code, so function 3 is refused as
// 0x83. plan() relies on that bit to tell a refusal from a normal reply.
void exception_pdu(uint8_t function, uint8_t code, Pdu& pdu) {
  pdu.size = 0;
  put_byte(pdu, static_cast<uint8_t>(function | 0x80));
  put_byte(pdu, code);
}

// The sum is one past the last register touched, so a range that ends exactly on the last register
// still fits.
bool fits(uint16_t address, uint16_t quantity) {
  return static_cast<unsigned>(address) + quantity <= kRegisterCount;
}

}  // namespace

// The fixed seed makes the random bytes of Fault::garbage the same sequence in each run.
Core::Core() : model_(std::make_shared<RegisterModel>()), random_(0x5EED) {}

void Core::set_register(uint16_t address, uint16_t value) {
  if (address >= kRegisterCount) throw std::out_of_range("register address out of range");
  std::unique_lock lock(model_mutex_);
  model_->store(address, value);
}

uint16_t Core::get_register(uint16_t address) const {
  if (address >= kRegisterCount) throw std::out_of_range("register address out of range");
  std::unique_lock lock(model_mutex_);
  return model_->stored(address);
}

void Core::set_model(std::shared_ptr<Model> model) {
  if (!model) model = std::make_shared<RegisterModel>();
  const bool concurrent = model->concurrent_reads();
  std::unique_lock lock(model_mutex_);
  model_ = std::move(model);
  concurrent_reads_ = concurrent;
}

void Core::read_model(const Request& request, uint16_t* words) {
  {
    std::shared_lock shared(model_mutex_);
    if (concurrent_reads_) {
      model_->read(request, words);
      return;
    }
  }
  std::unique_lock lock(model_mutex_);
  model_->read(request, words);
}

void Core::set_monitor(Monitor monitor) {
  // An empty function becomes a null pointer, so has_monitor_ stays false and serve() can skip the
  // lock.
  auto shared = monitor ? std::make_shared<Monitor>(std::move(monitor)) : nullptr;
  std::lock_guard lock(mutex_);
  has_monitor_ = shared != nullptr;
  monitor_ = std::move(shared);
}

void Core::set_notice_sink(NoticeSink sink) {
  std::lock_guard lock(mutex_);
  notice_sink_ = std::move(sink);
}

void Core::notice(const std::string& text) {
  NoticeSink sink;  // a copy: notices are rare
  {
    std::lock_guard lock(mutex_);
    sink = notice_sink_;
  }
  if (!sink) return;
  try {
    sink(text);
  } catch (...) {
    std::fprintf(stderr, "testdevice: notice sink threw\n");
  }
}

void Core::set_policy(Policy policy) {
  auto shared = policy ? std::make_shared<Policy>(std::move(policy)) : nullptr;
  std::lock_guard lock(mutex_);
  has_policy_ = shared != nullptr;
  policy_ = std::move(shared);
}

std::vector<Request> Core::requests() const {
  std::lock_guard lock(mutex_);
  return {log_.begin(), log_.end()};
}

void Core::clear_requests() {
  std::lock_guard lock(mutex_);
  // The count restarts with the log, so a later wait_for_requests(1) waits for a new request.
  log_.clear();
  recorded_count_ = 0;
}

void Core::set_request_limit(std::size_t limit) {
  std::lock_guard lock(mutex_);
  // A limit of 0 empties the log and stops record() from keeping requests, but they are still
  // counted for wait_for_requests().
  log_limit_ = limit;
  while (log_.size() > log_limit_) log_.pop_front();
}

bool Core::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  ++waiters_;  // before the count is looked at: record() then sees a waiter, or we its count
  // Counts requests since the last clear, including those the log has already dropped. With n of 0
  // it returns true at once; on timeout it gives false.
  const bool done = recorded_.wait_for(lock, timeout, [&] { return recorded_count_ >= n; });
  --waiters_;
  return done;
}

void Core::record(const Request& request) {
  if (log_limit_ > 0) {
    std::lock_guard lock(mutex_);
    // Checked again under the lock because set_request_limit() may have set 0 since the first
    // look; pop_front() would then run on an empty deque.
    if (log_limit_ > 0) {
      if (log_.size() >= log_limit_) log_.pop_front();
      log_.push_back(request);
    }
  }
  ++recorded_count_;
  if (waiters_ > 0) {
    // Taken and let go so that a waiter is either before its check or
    // inside its wait, where the notice reaches it.
    { std::lock_guard lock(mutex_); }
    recorded_.notify_all();
  }
}

Action Core::decide(const std::shared_ptr<Policy>& policy, const Request& request) {
  if (!policy) return {};
  // The policy is the test's code; a throw there must not take the device's
  // thread (and the test program) down.
  try {
    return (*policy)(request);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "testdevice: policy threw: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "testdevice: policy threw\n");
  }
  // A policy that threw is treated like no policy at all: both give a default Action.
  return {};
}

void Core::reply_pdu(const Request& r, bool write, Pdu& pdu) {
  switch (r.function) {
    case kReadHolding: {
      if (r.quantity < 1 || r.quantity > kMaxRead)
        return exception_pdu(r.function, kIllegalValue, pdu);
      if (!fits(r.address, r.quantity)) return exception_pdu(r.function, kIllegalAddress, pdu);
      uint16_t words[kMaxRead] = {};
      read_model(r, words);
      pdu.size = 0;
      put_byte(pdu, r.function);
      put_byte(pdu, static_cast<uint8_t>(2 * r.quantity));
      for (uint16_t i = 0; i < r.quantity; ++i) put_word(pdu, words[i]);
      return;
    }
    case kWriteSingle: {
      if (r.values.size() != 1) return exception_pdu(r.function, kIllegalValue, pdu);
      if (r.address >= kRegisterCount) return exception_pdu(r.function, kIllegalAddress, pdu);
      if (write) {
        std::unique_lock lock(model_mutex_);
        if (const uint8_t code = model_->write(r)) return exception_pdu(r.function, code, pdu);
      }
      pdu.size = 0;
      put_byte(pdu, r.function);
      put_word(pdu, r.address);
      put_word(pdu, r.values[0]);
      return;
    }
    case kWriteMultiple: {
      if (r.quantity < 1 || r.quantity > kMaxWrite || r.values.size() != r.quantity)
        return exception_pdu(r.function, kIllegalValue, pdu);
      if (!fits(r.address, r.quantity)) return exception_pdu(r.function, kIllegalAddress, pdu);
      if (write) {
        std::unique_lock lock(model_mutex_);
        if (const uint8_t code = model_->write(r)) return exception_pdu(r.function, code, pdu);
      }
      pdu.size = 0;
      put_byte(pdu, r.function);
      put_word(pdu, r.address);
      put_word(pdu, r.quantity);
      return;
    }
    default:
      return exception_pdu(r.function, kIllegalFunction, pdu);
  }
}

bool Core::serve(const Request& request, Framer frame, Clock::time_point queue_end, Pending& out) {
  std::shared_ptr<Policy> policy;
  std::shared_ptr<Monitor> monitor;
  // The flags are read without the lock, so a device with neither callback avoids it here. The
  // shared_ptr copies keep both callbacks alive through this request even if a setter replaces
  // them meanwhile.
  if (has_policy_ || has_monitor_) {
    std::lock_guard lock(mutex_);
    policy = policy_;
    monitor = monitor_;
  }
  const Action action = decide(policy, request);
  const bool planned = plan(request, action, frame, queue_end, out);
  if (monitor) {
    Reply reply;
    reply.fault = action.fault;
    // When nothing goes back, `out` may still hold an earlier reply, so the monitor is given only
    // the fault.
    if (planned) {
      reply.adu = out.bytes;
      reply.closes = out.then != Pending::Then::keep;
      reply.due = out.due;
    }
    try {
      (*monitor)(request, reply);
    } catch (...) {
      std::fprintf(stderr, "testdevice: monitor threw\n");
    }
  }
  return planned;
}

bool Core::plan(const Request& request, const Action& action, Framer frame,
                Clock::time_point queue_end, Pending& out) {
  // A reply never overtakes one queued before it: a request at 100 ms with a 50 ms delay would be
  // due at 150 ms, but goes out at 200 ms if the queue ends there.
  out.due = std::max(request.at + action.delay, queue_end);
  out.then = Pending::Then::keep;
  Pdu pdu;
  // Returns before reply_pdu(), so a forced exception never reaches the model and writes nothing.
  if (action.fault == Fault::exception) {
    exception_pdu(request.function, action.exception_code, pdu);
    frame(request, pdu.bytes, pdu.size, false, out.bytes);
    return true;
  }

  // reply_pdu() signals a malformed request with an exception PDU; such a
  // request changes nothing whatever the action.
  reply_pdu(request, action.apply_write, pdu);
  const bool normal = pdu.size > 0 && (pdu.bytes[0] & 0x80) == 0;

  switch (action.fault) {
    // The write, if the action allowed it, has been applied by now; the same holds for drop and
    // reset. A client thus sees no answer although the registers changed.
    case Fault::silence:
      return false;
    case Fault::drop:
    case Fault::reset:
      out.bytes.clear();
      out.then = action.fault == Fault::drop ? Pending::Then::close : Pending::Then::reset;
      return true;
    case Fault::garbage: {
      // Random bytes whose first byte differs from what a reply would start
      // with (transaction id or address byte), so that they cannot pass for
      // the reply by chance.
      frame(request, pdu.bytes, pdu.size, false, out.bytes);
      // XOR with a nonzero constant always changes the byte. It is computed before the loop below
      // overwrites the framed reply.
      const uint8_t first = static_cast<uint8_t>(out.bytes.at(0) ^ 0xA5);
      out.bytes.resize(9);
      {
        std::lock_guard lock(mutex_);
        for (auto& b : out.bytes) b = static_cast<uint8_t>(random_() & 0xFF);
      }
      out.bytes[0] = first;
      return true;
    }
    case Fault::wrong_tid:
      frame(request, pdu.bytes, pdu.size, true, out.bytes);
      return true;
    case Fault::partial:
      frame(request, pdu.bytes, pdu.size, false, out.bytes);
      // Halves rounding down, so a 9-byte reply is cut to 4 bytes.
      out.bytes.resize(out.bytes.size() / 2);
      return true;
    case Fault::bad_echo:
      if (normal && (request.function == kWriteSingle || request.function == kWriteMultiple)) {
        // The echo is function code, address in bytes 1 and 2, value or quantity in bytes 3 and 4.
        // Adding 1 makes an echoed 0x00FF into 0x0100, and 0xFFFF wraps to 0. A refusal has no
        // such fields, hence the test for `normal`.
        const std::size_t at = action.bad_echo_address ? 1 : 3;  // address or value/quantity
        const uint16_t changed = static_cast<uint16_t>(word_at(&pdu.bytes[at]) + 1);
        pdu.bytes[at] = static_cast<uint8_t>(changed >> 8);
        pdu.bytes[at + 1] = static_cast<uint8_t>(changed & 0xFF);
      }
      break;
    case Fault::bad_count:
      if (normal && request.function == kReadHolding) {
        // One word more than asked for, consistently framed: the reply is
        // complete, only its count disagrees with the request.
        pdu.bytes[1] = static_cast<uint8_t>(pdu.bytes[1] + 2);
        put_word(pdu, 0xBAD0);
      }
      break;
    case Fault::duplicate: {
      frame(request, pdu.bytes, pdu.size, false, out.bytes);
      const std::size_t once = out.bytes.size();
      // Grown before the copy, since resizing may move the storage and invalidate iterators taken
      // earlier.
      out.bytes.resize(2 * once);
      std::copy_n(out.bytes.begin(), once, out.bytes.begin() + static_cast<std::ptrdiff_t>(once));
      return true;
    }
    case Fault::wrong_unit: {
      // Only the framer sees the changed unit; the PDU was already built from the real request.
      Request other = request;
      other.unit = action.reply_unit;
      frame(other, pdu.bytes, pdu.size, false, out.bytes);
      return true;
    }
    case Fault::none:
    case Fault::delay:
    case Fault::exception:
      break;
  }
  // Plain replies, delayed ones and those altered in place above are framed here; a delay differs
  // only in out.due.
  frame(request, pdu.bytes, pdu.size, false, out.bytes);
  return true;
}

void parse_pdu(const uint8_t* pdu, std::size_t size, Request& r) {
  r.address = 0;
  r.quantity = 0;
  r.values.clear();
  if (size < 1) return;
  r.function = pdu[0];
  // The function code is kept, so reply_pdu() can answer an unsupported one with exception 1.
  if (r.function != kReadHolding && r.function != kWriteSingle && r.function != kWriteMultiple)
    return;
  // A truncated request is left with quantity 0 and no values, which reply_pdu() answers with
  // exception 3.
  if (size < 5) return;
  r.address = word_at(pdu + 1);
  if (r.function == kWriteSingle) {
    r.quantity = 1;
    r.values.push_back(word_at(pdu + 3));
    return;
  }
  r.quantity = word_at(pdu + 3);
  if (r.function == kWriteMultiple && size >= 6) {
    // The words actually carried; the byte count must agree with both the
    // quantity and the length for the request to be valid (else
    // values.size() != quantity and the device answers exception 3).
    const std::size_t count = pdu[5];
    // Two registers need a byte count of 4 and a PDU of 10 bytes; anything else leaves `values`
    // empty.
    if (count == 2u * r.quantity && size == 6 + count) {
      for (std::size_t i = 0; i < count; i += 2) r.values.push_back(word_at(pdu + 6 + i));
    }
  }
}

uint16_t crc16(const uint8_t* data, std::size_t size) {
  uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      // Works from the low bit up: 0xFFFF has it set, so one step gives 0x7FFF ^ 0xA001 = 0xDFFE.
      crc =
          (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
  }
  return crc;
}

int wait_ms(std::optional<Clock::time_point> due, int cap_ms) {
  if (!due) return cap_ms;
  // Rounded up so that 0.4 ms left waits 1 ms instead of spinning on zero timeouts until the reply
  // is due. An overdue time gives 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, cap_ms));
}

}  // namespace fieldlink::testdevice::detail

namespace fieldlink::testdevice {

// Does no range check of its own; reply_pdu() has already checked address and quantity, here and
// for write().
void RegisterModel::read(const Request& request, uint16_t* words) {
  std::copy_n(words_ + request.address, request.quantity, words);
}

uint8_t RegisterModel::write(const Request& request) {
  std::copy(request.values.begin(), request.values.end(), words_ + request.address);
  // Zero means accepted, so reply_pdu() goes on to build the echo.
  return 0;
}

void RegisterModel::store(uint16_t address, uint16_t value) { words_[address] = value; }

uint16_t RegisterModel::stored(uint16_t address) const { return words_[address]; }

}  // namespace fieldlink::testdevice
