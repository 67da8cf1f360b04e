// One host of the soak: a handle, its own test device injecting faults at
// random, and the checks of every result against what the device logged.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "fieldlink.h"
#include "fieldlink/testdevice.h"

namespace fieldlink::soak {

constexpr int kFaultKinds = 11;  // testdevice::Fault, none included

// What one host saw; summed over the hosts for the report.
struct Tally {
  long operations = 0;
  long succeeded = 0;
  long failed = 0;
  // Failures although every request of the operation was answered normally
  // and in time: not a broken promise, but worth a look when it is not 0.
  long failed_on_normal_replies = 0;
  long requests = 0;                                // as the device logged them
  std::array<long, kFaultKinds> faults{};           // requests per fault injected
  std::vector<std::string> violations;              // broken promises, with context
  std::chrono::duration<double> slowest{0};         // longest call, weight reads aside
  std::chrono::duration<double> slowest_weight{0};  // longest ReadWeight
  void add(const Tally& other);
};

struct HostSettings {
  int index = 0;
  bool rtu = false;
  double fault_rate = 0.01;  // per fault kind
  int max_delay_ms = 800;    // longest delay injected; above 500 a reply comes late
  unsigned seed = 1;
};

class SoakHost {
 public:
  explicit SoakHost(const HostSettings& settings);
  ~SoakHost();
  SoakHost(const SoakHost&) = delete;
  SoakHost& operator=(const SoakHost&) = delete;

  // Runs operations until `total` (shared by all hosts) reaches `requests`.
  void run(std::atomic<long>& total, long requests);
  const Tally& tally() const { return tally_; }

 private:
  struct Logged {
    testdevice::Request request;
    testdevice::Reply reply;
  };
  void operate(int kind);
  std::vector<Logged> take_log();
  bool normal_in_time(const Logged& entry, std::chrono::milliseconds timeout) const;
  static std::vector<uint16_t> reply_words(const Logged& entry, bool rtu);
  void violation(const std::string& what);

  HostSettings settings_;
  std::unique_ptr<testdevice::Device> device_;
  DeviceHandle handle_ = nullptr;
  std::mt19937 rng_;
  std::mutex log_mutex_;
  std::vector<Logged> monitor_log_;
  Tally tally_;
  std::string current_;  // what the current operation is, for messages
};

}  // namespace fieldlink::soak
