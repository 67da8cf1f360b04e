// Every payload the gateway publishes, built in this one place from plain
// values and written by the JSON library: one object per message, text
// that is not UTF-8 replaced, and a number that is not finite (a
// calibration that overflows) written as null, never as a bare inf or nan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "command.h"

namespace fieldlink::gateway {

// `fieldlink/SITE/DEVICE/state`
struct StateReading {
  std::uint64_t seq = 0;
  std::int64_t time_us = 0;
  unsigned state = 0;
  unsigned value = 0;
};

// `fieldlink/SITE/DEVICE/reading`; `calibrated` and `unit` with a
// calibration only.
struct WeightReading {
  std::uint64_t seq = 0;
  std::int64_t time_us = 0;
  unsigned raw = 0;
  std::optional<double> calibrated;
  std::string unit;
};

// `fieldlink/SITE/DEVICE/vcc`
struct VccReading {
  std::uint64_t seq = 0;
  std::int64_t time_us = 0;
  unsigned raw = 0;
};

// `fieldlink/SITE/gateway/ID/counters`
struct CountersSnapshot {
  std::uint64_t readings = 0;
  std::uint64_t failures = 0;
  std::uint64_t drops = 0;
  std::uint64_t commands = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t rejected = 0;
  std::uint64_t memory_failures = 0;  // command messages that memory failed
  std::uint64_t outbox = 0;
  std::uint64_t in_flight = 0;
  std::uint64_t commands_queued = 0;
  std::uint64_t broker_connections = 0;
  std::uint64_t stored = 0;        // the store's messages, not yet acknowledged
  double oldest_unsent_s = 0;      // the age of the oldest message waiting
  std::uint64_t store_errors = 0;  // failed writes of the store
};

std::string payload(const StateReading& reading);
std::string payload(const WeightReading& reading);
std::string payload(const VccReading& reading);
std::string payload(const CountersSnapshot& counters);

// `{"availability": STATE}`, with `"cause"` when there is one.
std::string availability_payload(const std::string& state, const std::string& cause);

// `{"status": "online"|"offline"}`, with `"store": PROBLEM` while the
// store fails.
std::string status_payload(bool online, const std::string& store_problem = "");

// A command's result: `{"id", "outcome": "done"|"failed", "result", "cause"}`
// or, refused before it ran, `{"id" (null when unread), "outcome":
// "rejected", "error"}`.
std::string result_payload(const std::string& id, const CommandOutcome& outcome);
std::string rejected_payload(const std::string& id, const std::string& error);

}  // namespace fieldlink::gateway
