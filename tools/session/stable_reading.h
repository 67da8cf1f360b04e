// Waiting for the weight to settle: the device's weight word is read again
// and again until a run of consecutive readings lies within a few counts,
// and that run's mean is the reading.
#pragma once

#include <cstdint>
#include <deque>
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

// The one rule of a stable reading, for every face (the session's wait,
// the console's live mark): the last `settling.readings` weight words,
// their spread (largest - smallest) at most `settling.within` counts.
class StableWindow {
 public:
  explicit StableWindow(const Settling& settling)
      : readings_(settling.readings), within_(settling.within) {}

  void add(uint16_t word);
  void clear() { words_.clear(); }

  bool stable() const { return full() && spread() <= within_; }
  bool full() const { return words_.size() == readings_; }
  std::size_t size() const { return words_.size(); }
  unsigned spread() const { return high() - low(); }  // 0 while empty
  uint16_t low() const;
  uint16_t high() const;
  double mean() const;
  // A word at the end of the range (0 or 65535) in the window: the load is
  // beyond what the load cell measures.
  bool at_range_end() const { return !words_.empty() && (low() == 0 || high() == 65535); }

 private:
  std::size_t readings_;
  unsigned within_;
  std::deque<uint16_t> words_;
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
