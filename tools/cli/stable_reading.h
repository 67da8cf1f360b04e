// Waiting for the weight to settle: the device's weight word is read again
// and again until a run of consecutive readings lies within a few counts,
// and that run's mean is the reading.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "session.h"

namespace fieldlink::cli {

struct Settling {
  unsigned readings = 5;       // consecutive readings that make a stable one
  unsigned within = 10;        // their spread (largest - smallest), in raw counts, at most
  double timeout_s = 30;       // how long to wait for them
  unsigned interval_ms = 100;  // between two readings
};

struct StableReading {
  uint16_t raw = 0;  // the mean, rounded to a whole count
  double mean = 0;
  uint16_t low = 0, high = 0;
  unsigned readings = 0;  // readings taken in all
  double seconds = 0;     // from the first reading to the last
};

// Where readings from `low` to `high` lie within `within` counts of an end
// of the weight word (the word stands there, or a few counts of noise off
// it): beyond what the load cell measures, an overload.
enum class RangeEnd { None, Top, Bottom };
RangeEnd range_end(uint16_t low, uint16_t high, unsigned within);

// Reads the weight until `settling` is met. `show` gets a line of progress
// after each reading that does not yet settle it. Throws Failure when a
// read fails, when the reading has not settled by the time-out (naming the
// spread it had) and when `stopped` says so.
StableReading wait_until_stable(const Session& session, const Settling& settling,
                                const std::function<bool()>& stopped,
                                const std::function<void(const std::string&)>& show);

}  // namespace fieldlink::cli
