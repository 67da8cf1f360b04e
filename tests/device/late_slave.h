// A Modbus RTU slave on a pseudo-terminal that answers late on purpose, the
// ways real slaves do, and names in every word it returns the request it
// answers, so that a test can tell a reading that belongs to another
// request. POSIX only.
//
// Its CRC is its own, written apart from the library's on purpose: a fault
// in the library's checksum must not hide itself in the test's.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fieldlink::test {

// How a slave deals with a request that comes while it is still working on
// an earlier one.
enum class Slave {
  busy,        // ignores it (a single-threaded RS-485 slave)
  in_order,    // answers it after the earlier one, on its own delay from then
  overtaking,  // answers it on its own delay, before the earlier one if it is due first
};

// What the slave does with one request.
struct SlaveReply {
  std::chrono::milliseconds delay{0};  // from the request's arrival
  bool bad_crc = false;                // the reply's checksum is wrong
  // Function code 3: the reply's byte count, with as many data bytes, when
  // not 0 (a count above 251 makes a frame longer than RTU allows).
  std::uint8_t byte_count = 0;
  // Sent together with the reply, right behind it: the same reply again, or
  // the reply the slave gave to the request before.
  enum class Behind { nothing, same, previous } behind = Behind::nothing;
  // How long after the reply that frame follows (0: in the same write).
  std::chrono::milliseconds behind_after{0};
};

class LateSlave {
 public:
  using Byte = std::uint8_t;
  using Bytes = std::vector<Byte>;
  using Clock = std::chrono::steady_clock;
  // The reply to the request numbered `number` (1, 2, ... over every request
  // the slave receives, answered or not).
  using Plan = std::function<SlaveReply(int number, Byte function)>;

  // The word a read of register `address` returns to request `number`.
  static std::uint16_t word(std::uint16_t address, int number) {
    return static_cast<std::uint16_t>(address * 0x1000 + (number & 0xFFF));
  }

  static std::uint16_t crc(const Byte* p, std::size_t n) {
    std::uint16_t c = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i) {
      c ^= p[i];
      for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0xA001 : c >> 1;
    }
    return c;
  }
  static Bytes with_crc(Bytes frame) {
    const std::uint16_t c = crc(frame.data(), frame.size());
    frame.push_back(static_cast<Byte>(c & 0xFF));
    frame.push_back(static_cast<Byte>(c >> 8));
    return frame;
  }

  LateSlave(Slave behaviour, Plan plan) : behaviour_(behaviour), plan_(std::move(plan)) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
      throw std::runtime_error("no pseudo-terminal");
    path_ = ptsname(master_);
    // Held open for the slave's life, so that the line stays up while the
    // library closes and reopens its side.
    hold_ = open(path_.c_str(), O_RDWR | O_NOCTTY);
    if (hold_ < 0) throw std::runtime_error("cannot open " + path_);
    termios raw{};
    tcgetattr(hold_, &raw);
    cfmakeraw(&raw);
    tcsetattr(hold_, TCSANOW, &raw);
    thread_ = std::thread([this] { serve(); });
  }
  ~LateSlave() {
    stop_ = true;
    thread_.join();
    close(hold_);
    close(master_);
  }
  LateSlave(const LateSlave&) = delete;
  LateSlave& operator=(const LateSlave&) = delete;

  const std::string& path() const { return path_; }
  // Every request as it came, in order.
  std::vector<Bytes> requests() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }

 private:
  struct Due {
    Clock::time_point at;
    Bytes bytes;
  };

  void serve() {
    Bytes input;
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      poll(&p, 1, 2);
      Byte chunk[256];
      const ssize_t n = read(master_, chunk, sizeof chunk);
      if (n > 0) input.insert(input.end(), chunk, chunk + n);
      take_requests(input);
      send_due();
    }
  }

  void take_requests(Bytes& input) {
    for (;;) {
      if (input.size() < 2) return;
      const std::size_t need = input[1] == 16 ? (input.size() < 7 ? 9 : 9u + input[6]) : 8;
      if (input.size() < need) return;
      const Bytes frame(input.begin(), input.begin() + static_cast<long>(need));
      input.erase(input.begin(), input.begin() + static_cast<long>(need));
      if (crc(frame.data(), need - 2) != (frame[need - 2] | frame[need - 1] << 8)) {
        input.clear();  // out of step with the host's frames: start over
        return;
      }
      answer(frame);
    }
  }

  void answer(const Bytes& request) {
    const auto now = Clock::now();
    int number;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      requests_.push_back(request);
      number = static_cast<int>(requests_.size());
    }
    if (behaviour_ == Slave::busy && !due_.empty()) return;  // still working
    const SlaveReply plan = plan_(number, request[1]);
    const Bytes reply = reply_to(request, number, plan.bad_crc, plan.byte_count);
    Bytes behind;
    if (plan.behind == SlaveReply::Behind::same) behind = reply;
    if (plan.behind == SlaveReply::Behind::previous)
      behind = reply_to(request, number - 1, false, 0);
    Bytes bytes = reply;
    if (plan.behind_after.count() == 0) bytes.insert(bytes.end(), behind.begin(), behind.end());
    Clock::time_point at = now + plan.delay;
    if (behaviour_ == Slave::in_order && !due_.empty()) at = std::max(at, due_.back().at);
    due_.push_back({at, std::move(bytes)});
    if (plan.behind_after.count() > 0 && !behind.empty())
      due_.push_back({at + plan.behind_after, std::move(behind)});
    std::stable_sort(due_.begin(), due_.end(),
                     [](const Due& a, const Due& b) { return a.at < b.at; });
  }

  static Bytes reply_to(const Bytes& request, int number, bool bad_crc, std::uint8_t byte_count) {
    const std::uint16_t address = static_cast<std::uint16_t>(request[2] << 8 | request[3]);
    const std::uint16_t count = static_cast<std::uint16_t>(request[4] << 8 | request[5]);
    Bytes reply(request.begin(), request.begin() + 2);
    if (request[1] == 3) {
      const int bytes = byte_count != 0 ? byte_count : 2 * count;
      reply.push_back(static_cast<Byte>(bytes));
      for (int i = 0; i < bytes; ++i) {
        const std::uint16_t w = word(static_cast<std::uint16_t>(address + i / 2), number);
        reply.push_back(static_cast<Byte>(i % 2 == 0 ? w >> 8 : w & 0xFF));
      }
    } else {
      for (int i = 2; i < 6; ++i) reply.push_back(request[i]);  // FC 6 and 16 echo
    }
    reply = with_crc(std::move(reply));
    if (bad_crc) reply.back() ^= 0x55;
    return reply;
  }

  void send_due() {
    const auto now = Clock::now();
    while (!due_.empty() && due_.front().at <= now) {
      const Bytes& b = due_.front().bytes;
      if (write(master_, b.data(), b.size()) < 0) return;
      due_.erase(due_.begin());
    }
  }

  const Slave behaviour_;
  const Plan plan_;
  int master_ = -1;
  int hold_ = -1;
  std::string path_;
  std::vector<Due> due_;  // the slave thread's own
  mutable std::mutex lock_;
  std::vector<Bytes> requests_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace fieldlink::test
