// The transport-independent part of the device: its registers, its policy,
// the record of requests, and the Modbus application layer (parsing request
// PDUs, building reply PDUs, applying writes).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

#include "fieldlink/testdevice.h"

namespace fieldlink::testdevice::detail {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Bytes to send at a given time, and what to do with the link afterwards.
struct Pending {
  enum class Then { keep, close, reset };
  Clock::time_point due;
  Bytes bytes;  // may be empty (a close without a reply)
  Then then = Then::keep;
};

// Frames a reply PDU of `size` bytes for one transport into `out` (which it
// overwrites, keeping its storage); `wrong_tid` asks for a transaction id one
// higher than the request's (TCP only).
using Framer = void (*)(const Request& request, const uint8_t* pdu, std::size_t size,
                        bool wrong_tid, Bytes& out);

// A reply PDU, built in place: function code, then data.
struct Pdu {
  uint8_t bytes[256];
  std::size_t size = 0;
};

class Core {
 public:
  Core();

  void set_register(uint16_t address, uint16_t value);
  uint16_t get_register(uint16_t address) const;
  void set_policy(Policy policy);
  void set_model(std::shared_ptr<Model> model);
  void set_monitor(Monitor monitor);
  void set_notice_sink(NoticeSink sink);
  // Hands `text` to the notice sink, if there is one.
  void notice(const std::string& text);

  std::vector<Request> requests() const;
  void clear_requests();
  void set_request_limit(std::size_t limit);
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  void record(const Request& request);

  // Asks the policy about a request addressed to this device (recorded first),
  // applies its write as the action says and plans what goes back into
  // `out`, whose storage is reused: false when nothing goes back
  // (Fault::silence). `queue_end` is the due time of the last reply still
  // waiting on the same link, so that replies keep their order. Runs on a
  // thread of the device; with several, on any of them at once.
  bool serve(const Request& request, Framer frame, Clock::time_point queue_end, Pending& out);

 private:
  Action decide(const std::shared_ptr<Policy>& policy, const Request& request);
  // serve() without the monitor.
  bool plan(const Request& request, const Action& action, Framer frame, Clock::time_point queue_end,
            Pending& out);
  // The normal reply PDU; applies the write when `write` is true.
  void reply_pdu(const Request& request, bool write, Pdu& pdu);
  // The model's read, beside other workers' reads when the model allows it.
  void read_model(const Request& request, uint16_t* words);

  // The model and which of its calls may run at once (Model); taken without
  // mutex_ and never together with it.
  mutable std::shared_mutex model_mutex_;
  bool concurrent_reads_ = true;  // under model_mutex_: model_->concurrent_reads()
  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::shared_ptr<Model> model_;  // never null; under model_mutex_
  std::shared_ptr<Policy> policy_;
  std::shared_ptr<Monitor> monitor_;
  NoticeSink notice_sink_;
  std::deque<Request> log_;  // the newest log_limit_ requests
  // A device that keeps no record, has no policy or monitor and nobody
  // waiting for its requests takes no lock for them but the model's: it
  // may be served by many threads at once.
  std::atomic<std::size_t> log_limit_{static_cast<std::size_t>(-1)};
  std::atomic<std::size_t> recorded_count_{0};  // since the last clear, kept or not
  mutable std::atomic<int> waiters_{0};         // in wait_for_requests()
  std::atomic<bool> has_policy_{false};
  std::atomic<bool> has_monitor_{false};
  std::minstd_rand random_;  // under mutex_
};

// Fills function, address, quantity and values of `request` from a PDU
// (function code first). Fields that the PDU is too short for stay zero.
void parse_pdu(const uint8_t* pdu, std::size_t size, Request& request);

// The Modbus RTU CRC (polynomial 0xA001, initial 0xFFFF); sent low byte first.
// The device's own copy, apart from the library's on purpose: a test device
// that shared the library's framing would agree with its faults.
uint16_t crc16(const uint8_t* data, std::size_t size);

// Loop helper for the transports: the time until the earliest of `due`
// (clamped to 0..cap), in milliseconds.
int wait_ms(std::optional<Clock::time_point> due, int cap_ms);

}  // namespace fieldlink::testdevice::detail
