// The console's side of the device: one thread that owns the device
// handle's use. Between the jobs that the pages ask for (a command, a
// calibration) it polls the state, the weight and the supply voltage at
// the poll interval and publishes each sample; while a job runs, polling
// waits, and jobs queued take turns with the samples that fall due.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device_state.h"
#include "live_feed.h"
#include "session.h"
#include "stable_reading.h"

namespace fieldlink::console {

struct StationSettings {
  unsigned interval_ms = 200;  // between two samples
  std::vector<double> coeffs;  // for the calibrated weight; may be empty
  cli::Settling settling;      // what makes the live weight "stable"
  std::string unit;            // the calibration's
};

using cli::state_name;

class Station {
 public:
  // A job gets the device and what says that the station is stopping.
  using Job = std::function<void(const cli::Session&, const std::function<bool()>& stopped)>;

  Station(const cli::Session& session, StationSettings settings, LiveFeed& feed);
  ~Station();  // stops the thread; jobs not yet run are dropped
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // Runs `job` on the station's thread, after the jobs before it (and a
  // sample, when one is due); polling waits until it ends.
  void submit(Job job);
  // As submit(), unless `most` jobs wait already: then false, nothing queued.
  bool submit_unless_waiting(Job job, std::size_t most);

  // The calibration of the live weight (after a calibration is taken).
  void set_coeffs(std::vector<double> coeffs, std::string unit);
  std::vector<double> coeffs() const;

  // Stops the thread now (also done by the destructor).
  void stop();

 private:
  void loop();
  void poll();
  void publish(const nlohmann::json& sample);

  const cli::Session& session_;
  StationSettings settings_;
  LiveFeed& feed_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::uint64_t samples_ = 0;
  cli::StableWindow recent_;  // the last weights, for the stable mark
  std::thread thread_;
};

}  // namespace fieldlink::console
