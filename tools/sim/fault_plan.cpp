/*
 * Decides request by request whether the configured fault strikes; latency and exception code go
 * into every action, and a count takes precedence over a probability.
 */
#include "fault_plan.h"

namespace fieldlink::sim {

testdevice::Action FaultPlan::decide() {
  testdevice::Action action;
  action.delay = std::chrono::milliseconds(settings_.latency_ms);
  action.exception_code = static_cast<uint8_t>(settings_.exception_code);
  if (settings_.fault == testdevice::Fault::none) return action;
  bool faulty = true;
  {
    // Guards the counter and the generator, which concurrent callers share.
    std::lock_guard lock(mutex_);
    ++count_;
    if (settings_.every > 0) {
      faulty = count_ % settings_.every == 0;
    } else if (settings_.probability > 0.0) {
      faulty = std::uniform_real_distribution<double>(0.0, 1.0)(random_) < settings_.probability;
    }
  }
  if (faulty) action.fault = settings_.fault;
  return action;
}

}  // namespace fieldlink::sim
