#include "pan.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace fieldlink::sim {

Pan::Pan(std::chrono::milliseconds settle)
    : settle_(std::max(settle, std::chrono::milliseconds(1))) {}

void Pan::place(double grams, Clock::time_point now) {
  const double felt = load_at(now);
  std::lock_guard lock(mutex_);
  from_ = felt;
  to_ = grams;
  placed_ = now;
}

double Pan::load_at(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  const double s =
      std::chrono::duration<double>(now - placed_) / std::chrono::duration<double>(settle_);
  if (s >= 1.0 || s < 0.0) return to_;
  // Three swings, damped over five time constants and brought to rest by
  // the end of the settling time, so that the reading arrives without a jump.
  const double swing = (1.0 - s) * std::exp(-5.0 * s) * std::cos(2.0 * std::numbers::pi * 3.0 * s);
  return to_ + (from_ - to_) * swing;
}

}  // namespace fieldlink::sim
