#include "timing.h"

#include <algorithm>
#include <cmath>

namespace fieldlink::gateway {

Seconds start_phase(std::size_t index, std::size_t count, Seconds period) {
  if (count == 0) return Seconds(0);
  return period * (static_cast<double>(index % count) / static_cast<double>(count));
}

Clock::time_point next_due_on_grid(Clock::time_point due, Clock::duration period,
                                   Clock::time_point after) {
  if (period <= Clock::duration::zero()) return after;
  due += period;
  if (due <= after) due += period * ((after - due) / period + 1);
  return due;
}

Backoff::Backoff(Seconds initial, Seconds max, unsigned seed, Jitter jitter)
    : initial_(initial), max_(max), jitter_(jitter), random_(seed == 0 ? 1 : seed) {}

Seconds Backoff::next() {
  const double ceiling = std::min(
      max_.count(), initial_.count() * std::ldexp(1.0, static_cast<int>(std::min(attempts_, 60u))));
  ++attempts_;
  std::uniform_real_distribution<double> draw(jitter_ == Jitter::full ? 0.0 : ceiling / 2, ceiling);
  return Seconds(draw(random_));
}

void Backoff::reset() { attempts_ = 0; }

Seconds silent_interval(int baud) {
  if (baud > 19200 || baud <= 0) return Seconds(0.00175);
  return Seconds(3.5 * 11.0 / baud);
}

}  // namespace fieldlink::gateway
