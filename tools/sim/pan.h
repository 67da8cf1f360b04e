// The weighing pan's load, as a technician sets it by placing reference
// weights: the simulator is told the new load from outside (its control
// input), and the pan swings towards it over the settling time. One pan
// is shared by every device that the simulator serves, and it is set from
// another thread than theirs, hence its own lock.
#pragma once

#include <chrono>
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
  mutable std::mutex mutex_;
  std::chrono::milliseconds settle_;
  double from_ = 0;  // grams felt when the last load was placed
  double to_ = 0;    // grams placed
  Clock::time_point placed_{};
};

}  // namespace fieldlink::sim
