#include "pan.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace fieldlink::sim {

Pan::Pan(std::chrono::milliseconds settle)
    : settle_(std::max(settle, std::chrono::milliseconds(1))) {}

void Pan::place(double grams, Clock::time_point now) {
  std::lock_guard lock(placing_);
  const double felt = load_at(now);
  const uint64_t sequence = sequence_.load(std::memory_order_relaxed);
  sequence_.store(sequence + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  from_.store(felt, std::memory_order_relaxed);
  to_.store(grams, std::memory_order_relaxed);
  placed_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  sequence_.store(sequence + 2, std::memory_order_release);
}

double Pan::load_at(Clock::time_point now) const {
  double from = 0, to = 0;
  Clock::time_point placed;
  for (;;) {
    const uint64_t before = sequence_.load(std::memory_order_acquire);
    from = from_.load(std::memory_order_relaxed);
    to = to_.load(std::memory_order_relaxed);
    placed = Clock::time_point(Clock::duration(placed_.load(std::memory_order_relaxed)));
    std::atomic_thread_fence(std::memory_order_acquire);
    if ((before & 1) == 0 && sequence_.load(std::memory_order_relaxed) == before) break;
  }
  const double s =
      std::chrono::duration<double>(now - placed) / std::chrono::duration<double>(settle_);
  if (s >= 1.0 || s < 0.0) return to;
  // Three swings, damped over five time constants and brought to rest by
  // the end of the settling time, so that the reading arrives without a jump.
  const double swing = (1.0 - s) * std::exp(-5.0 * s) * std::cos(2.0 * std::numbers::pi * 3.0 * s);
  return to + (from - to) * swing;
}

}  // namespace fieldlink::sim
