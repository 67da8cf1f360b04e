// Which requests of a device misbehave, and how: the simulator's --fault,
// --every, --probability, --latency and --exception-code, decided request
// by request. One plan per device, so that "every N" counts that device's
// requests; a device served by several threads asks from any of them.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>

#include "fieldlink/testdevice.h"

namespace fieldlink::sim {

struct FaultSettings {
  testdevice::Fault fault = testdevice::Fault::none;
  unsigned every = 0;        // every Nth request (0: not by count)
  double probability = 0.0;  // or with this probability
  uint32_t seed = 1;
  unsigned latency_ms = 0;
  unsigned exception_code = 4;

  // Whether a device with these settings ever does anything but answer at once.
  bool misbehaves() const { return fault != testdevice::Fault::none || latency_ms > 0; }
};

class FaultPlan {
 public:
  explicit FaultPlan(const FaultSettings& settings) : settings_(settings), random_(settings.seed) {}

  testdevice::Action decide();

 private:
  const FaultSettings settings_;
  std::mutex mutex_;
  std::mt19937 random_;
  unsigned long count_ = 0;
};

}  // namespace fieldlink::sim
