// The weighing pan's load, as a technician sets it by placing reference
// weights: the simulator is told the new load from outside (its control
// input), and the pan swings towards it over the settling time. One pan
// is shared by every device that the simulator serves, and it is set from
// another thread than theirs: the placing thread publishes each new load
// under a sequence number, and the workers that read it (all at once) take
// no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace fieldlink::sim {

class Pan {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Pan(std::chrono::milliseconds settle);

  // Places a load of `grams` (the weights on the pan from now on).
  void place(double grams, Clock::time_point now);

  // The load that the cell feels at `now`: the placed load once the pan has
  // settled, a damped swing from the load before towards it until then.
  double load_at(Clock::time_point now) const;

 private:
  std::mutex placing_;  // one place() at a time
  std::chrono::milliseconds settle_;
  // Odd while place() writes the fields below; readers that saw it change
  // read them again.
  std::atomic<uint64_t> sequence_{0};
  std::atomic<double> from_{0};        // grams felt when the last load was placed
  std::atomic<double> to_{0};          // grams placed
  std::atomic<Clock::rep> placed_{0};  // when, since the clock's epoch
};

}  // namespace fieldlink::sim
