#include "sparkplug_metrics.h"

#include <chrono>

#include "device_state.h"
#include "fieldlink.h"

namespace fieldlink::gateway::sparkplug {
namespace {

// The metrics of a device, by their offset from its alias base.
enum DeviceMetric {
  kWeightRaw = 1,
  kWeightCalibrated,
  kStateCode,
  kStateName,
  kStateValue,
  kSupplyRaw,
  kSupplyVoltage,
  kReadingSeq,
  kCommandResult,
  kCommands = 10,  // the four writes, in CommandKind's order
};

constexpr const char* kCommandNames[] = {"command", "params", "upload", "response"};

Metric& add(Payload& payload, std::uint64_t alias, const char* name, Payload::DataType type,
            bool birth) {
  auto& metric = *payload.add_metrics();
  metric.set_alias(alias);
  if (birth) {
    metric.set_name(name);
    metric.set_datatype(type);
  }
  return metric;
}

void set_unit(Metric& metric, const std::string& unit) {
  auto& properties = *metric.mutable_properties();
  properties.add_keys("engUnit");
  auto& value = *properties.add_values();
  value.set_type(Payload::String);
  value.set_string_value(unit);
}

template <typename T, typename Set>
void value_or_null(Metric& metric, const std::optional<T>& value, Set set) {
  if (value) {
    set(metric, *value);
  } else {
    metric.set_is_null(true);
  }
}

}  // namespace

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

void DeviceValues::update(const ReadingEvent& event) {
  switch (event.kind) {
    case ReadingKind::weight:
      weight = event.word;
      break;
    case ReadingKind::state:
      state = event.state;
      state_value = event.word;
      break;
    case ReadingKind::vcc:
      vcc = event.word;
      break;
  }
  seq = event.seq;
  time_us = event.time_us;
}

DeviceMetrics::DeviceMetrics(const DeviceConfig& device, std::size_t index)
    : name_(device.name),
      base_(1000 * (static_cast<std::uint64_t>(index) + 1)),
      weight_(device.poll.weight.has_value()),
      state_(device.poll.state.has_value()),
      vcc_(device.poll.vcc.has_value()),
      calibration_(device.calibration) {}

void DeviceMetrics::birth(Payload& payload, const DeviceValues& values) const {
  const auto word = [](Metric& m, std::uint16_t v) { m.set_int_value(v); };
  if (weight_) {
    value_or_null(add(payload, alias(kWeightRaw), "Weight/Raw", Payload::UInt16, true),
                  values.weight, word);
    if (calibration_) {
      auto& m = add(payload, alias(kWeightCalibrated), "Weight/Calibrated", Payload::Double, true);
      set_unit(m, calibration_->unit);
      const auto& c = calibration_->coefficients;
      value_or_null(m, values.weight, [&c](Metric& metric, std::uint16_t raw) {
        metric.set_double_value(CalcValue(raw, c[0], c[1], c[2], c[3], c[4]));
      });
    }
  }
  if (state_) {
    value_or_null(add(payload, alias(kStateCode), "State/Code", Payload::UInt16, true),
                  values.state, word);
    value_or_null(add(payload, alias(kStateName), "State/Name", Payload::String, true),
                  values.state,
                  [](Metric& m, std::uint16_t v) { m.set_string_value(cli::state_name(v)); });
    value_or_null(add(payload, alias(kStateValue), "State/Value", Payload::UInt16, true),
                  values.state_value, word);
  }
  if (vcc_) {
    value_or_null(add(payload, alias(kSupplyRaw), "Supply/Raw", Payload::UInt16, true), values.vcc,
                  word);
    auto& m = add(payload, alias(kSupplyVoltage), "Supply/Voltage", Payload::Double, true);
    set_unit(m, "V");
    value_or_null(m, values.vcc, [](Metric& metric, std::uint16_t v) {
      metric.set_double_value(cli::supply_volts(v));
    });
  }
  value_or_null(add(payload, alias(kReadingSeq), "Reading/Seq", Payload::UInt64, true), values.seq,
                [](Metric& m, std::uint64_t v) { m.set_long_value(v); });
  add(payload, alias(kCommandResult), "Commands/Result", Payload::String, true)
      .set_string_value("");
  for (int k = 0; k < 4; ++k) {
    add(payload, alias(kCommands + k), (std::string(kCommandPrefix) + kCommandNames[k]).c_str(),
        Payload::String, true)
        .set_string_value("");
  }
  const auto stamp = static_cast<std::uint64_t>(values.time_us / 1000);
  for (auto& metric : *payload.mutable_metrics()) {
    if (stamp) metric.set_timestamp(stamp);
  }
}

void DeviceMetrics::data(Payload& payload, const ReadingEvent& event) const {
  switch (event.kind) {
    case ReadingKind::weight:
      add(payload, alias(kWeightRaw), nullptr, Payload::UInt16, false).set_int_value(event.word);
      if (calibration_) {
        const auto& c = calibration_->coefficients;
        add(payload, alias(kWeightCalibrated), nullptr, Payload::Double, false)
            .set_double_value(CalcValue(event.word, c[0], c[1], c[2], c[3], c[4]));
      }
      break;
    case ReadingKind::state:
      add(payload, alias(kStateCode), nullptr, Payload::UInt16, false).set_int_value(event.state);
      add(payload, alias(kStateName), nullptr, Payload::String, false)
          .set_string_value(cli::state_name(event.state));
      add(payload, alias(kStateValue), nullptr, Payload::UInt16, false).set_int_value(event.word);
      break;
    case ReadingKind::vcc:
      add(payload, alias(kSupplyRaw), nullptr, Payload::UInt16, false).set_int_value(event.word);
      add(payload, alias(kSupplyVoltage), nullptr, Payload::Double, false)
          .set_double_value(cli::supply_volts(event.word));
      break;
  }
  add(payload, alias(kReadingSeq), nullptr, Payload::UInt64, false).set_long_value(event.seq);
  const auto stamp = static_cast<std::uint64_t>(event.time_us / 1000);
  for (auto& metric : *payload.mutable_metrics()) metric.set_timestamp(stamp);
}

void DeviceMetrics::result(Payload& payload, const std::string& json, std::int64_t time_us) const {
  auto& metric = add(payload, alias(kCommandResult), nullptr, Payload::String, false);
  metric.set_string_value(json);
  metric.set_timestamp(static_cast<std::uint64_t>(time_us / 1000));
}

// By the device's birth, which names every metric the device has.
std::string DeviceMetrics::name_of(const Metric& metric) const {
  if (metric.has_name()) return metric.name();
  if (!metric.has_alias()) return {};
  Payload born;
  birth(born, {});
  for (const auto& m : born.metrics()) {
    if (m.alias() == metric.alias()) return m.name();
  }
  return {};
}

void node_birth(Payload& payload, std::uint64_t bd_seq) {
  add(payload, kBdSeqAlias, "bdSeq", Payload::UInt64, true).set_long_value(bd_seq);
  add(payload, kRebirthAlias, kRebirth, Payload::Boolean, true).set_boolean_value(false);
  add(payload, kNodeResultAlias, "Commands/Result", Payload::String, true).set_string_value("");
}

void node_death(Payload& payload, std::uint64_t bd_seq) {
  add(payload, kBdSeqAlias, "bdSeq", Payload::UInt64, true).set_long_value(bd_seq);
}

void node_result(Payload& payload, const std::string& json, std::int64_t time_us) {
  auto& metric = add(payload, kNodeResultAlias, nullptr, Payload::String, false);
  metric.set_string_value(json);
  metric.set_timestamp(static_cast<std::uint64_t>(time_us / 1000));
}

bool asks_rebirth(const Payload& payload) {
  for (const auto& metric : payload.metrics()) {
    const bool named = metric.has_name() ? metric.name() == kRebirth
                                         : metric.has_alias() && metric.alias() == kRebirthAlias;
    if (named && metric.has_boolean_value() && metric.boolean_value()) return true;
  }
  return false;
}

}  // namespace fieldlink::gateway::sparkplug
