// When things happen: the start phases that spread the polls of many
// devices over their period, the jittered exponential backoff of a device
// or of the broker connection, and the silent interval of a serial line.
#pragma once

#include <chrono>
#include <cstddef>
#include <random>

namespace fieldlink::gateway {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// The first poll of device `index` out of `count` with this period: the
// devices stand evenly spread over one period, so that N devices with the
// same period do not all fire at once.
Seconds start_phase(std::size_t index, std::size_t count, Seconds period);

// When the next read of a kind is due, after the one due at `due` ended at
// `after`: the next instant of the device's own period grid (due + k *
// period, k >= 1) that is still to come. A late read so neither bursts (the
// instants it missed are not caught up) nor drifts (the grid keeps its
// phase). With no period, `after`.
Clock::time_point next_due_on_grid(Clock::time_point due, Clock::duration period,
                                   Clock::time_point after);

// Jittered exponential backoff: the n-th wait (n = 0, 1, ...) is drawn
// evenly from [d/2, d] with d = min(initial * 2^n, max), or with full
// jitter from [0, d]. Many clients that lost their peer at the same moment
// so come back spread out; full jitter spreads them over the whole of the
// ceiling (twice as wide), where a crowd of them meets one server.
enum class Jitter { half, full };

class Backoff {
 public:
  Backoff(Seconds initial, Seconds max, unsigned seed, Jitter jitter = Jitter::half);
  Seconds next();  // the next wait; each call doubles the ceiling
  void reset();    // after a success: the next wait is short again
  unsigned attempts() const { return attempts_; }

 private:
  Seconds initial_;
  Seconds max_;
  unsigned attempts_ = 0;
  Jitter jitter_;
  std::minstd_rand random_;
};

// The silent interval that separates two frames on a serial line: 3.5
// character times (11 bits each), and 1.75 ms above 19200 baud.
Seconds silent_interval(int baud);

}  // namespace fieldlink::gateway
