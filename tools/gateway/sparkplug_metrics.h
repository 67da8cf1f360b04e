// The gateway's Sparkplug B metrics: for the edge node its bdSeq, the
// rebirth control and the results of commands to devices that are not
// born; for each device its readings (words, the calibrated weight and the
// supply voltage with their units, the state with its name, the device's
// reading count), the four writes and their results. Every metric has an
// alias, unique across the node and its devices; births carry the names
// and data types, data messages the aliases only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "reading_event.h"
#include "sparkplug.pb.h"

namespace fieldlink::gateway::sparkplug {

using Payload = fieldlink::sparkplug::Payload;
using Metric = Payload::Metric;

inline constexpr std::uint64_t kBdSeqAlias = 1;
inline constexpr std::uint64_t kRebirthAlias = 2;
inline constexpr std::uint64_t kNodeResultAlias = 3;
inline constexpr const char* kRebirth = "Node Control/Rebirth";
inline constexpr const char* kCommandPrefix = "Commands/";  // Commands/command, ...

// The last values of a device, for its birth.
struct DeviceValues {
  std::optional<std::uint16_t> weight;
  std::optional<std::uint16_t> state;
  std::optional<std::uint16_t> state_value;
  std::optional<std::uint16_t> vcc;
  std::optional<std::uint64_t> seq;
  std::int64_t time_us = 0;

  void update(const ReadingEvent& event);
};

class DeviceMetrics {
 public:
  DeviceMetrics(const DeviceConfig& device, std::size_t index);

  const std::string& name() const { return name_; }
  void birth(Payload& payload, const DeviceValues& values) const;  // DBIRTH's metrics
  void data(Payload& payload, const ReadingEvent& event) const;    // DDATA's metrics
  // A command's result, made at `time_us` (since 1970).
  void result(Payload& payload, const std::string& json, std::int64_t time_us) const;
  // The name of a metric a command names by its name or by the alias of one
  // of the device's metrics; empty if none.
  std::string name_of(const Metric& metric) const;

 private:
  std::uint64_t alias(int k) const { return base_ + static_cast<std::uint64_t>(k); }

  std::string name_;
  std::uint64_t base_;
  bool weight_, state_, vcc_;
  std::optional<Calibration> calibration_;
};

// Node metrics.
void node_birth(Payload& payload, std::uint64_t bd_seq);
void node_death(Payload& payload, std::uint64_t bd_seq);
void node_result(Payload& payload, const std::string& json, std::int64_t time_us);
// Whether an NCMD asks for a rebirth.
bool asks_rebirth(const Payload& payload);

std::uint64_t now_ms();

}  // namespace fieldlink::gateway::sparkplug
