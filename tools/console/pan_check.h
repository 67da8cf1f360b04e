// Before the first point of a session at the pan, when that point is the
// empty pan: a short look at the weight, so that a session never starts
// from a loaded or swinging pan without a word. The reading is compared
// with the empty pan of the device's last record and with the device's
// state; what is wrong is named, for the technician to put right or to
// confirm.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "session.h"
#include "stable_reading.h"

namespace fieldlink::console {

struct PanCheck {
  uint16_t low = 0, high = 0;  // of the readings looked at
  double mean = 0;
  std::vector<std::string> problems;  // none: the pan is as it should be
};

// A short look: reads the weight `settling.readings` times,
// `settling.interval_ms` apart (fewer when `over` says so). `records` is the
// folder of the console's records, `device` the device's name as the
// records give it. Throws cli::Failure when a read fails.
PanCheck check_empty_pan(const cli::Session& session, const std::string& device,
                         const std::string& records, const cli::Settling& settling,
                         const std::function<bool()>& over);

// What is wrong with `raw` as the empty pan's reading, compared with the
// device's last record; nothing when it matches, or there is no record.
std::optional<std::string> loaded_pan(double raw, const std::string& device,
                                      const std::string& records, unsigned within);

}  // namespace fieldlink::console
