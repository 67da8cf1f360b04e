#include "sparkplug_node.h"

#include <chrono>
#include <fstream>

#include "fmt/format.h"
#include "nlohmann/json.hpp"
#include "payloads.h"

namespace fieldlink::gateway {
namespace {

using sparkplug::Payload;

constexpr const char* kNamespace = "spBv1.0/";

std::uint64_t read_bd_seq(const std::string& path) {
  std::ifstream in(path);
  unsigned value = 0;
  if (in >> value && value < 256) return value;
  return 0;
}

std::string serialized(const Payload& payload) {
  std::string out;
  payload.SerializeToString(&out);
  return out;
}

}  // namespace

SparkplugNode::SparkplugNode(const Config& config, Counters& counters, Submit submit)
    : config_(config),
      counters_(counters),
      submit_(std::move(submit)),
      prefix_(kNamespace + config.sparkplug.group + "/"),
      outbox_(config.buffer),
      next_bd_seq_(read_bd_seq(config.sparkplug.bdseq_file)) {
  for (std::size_t i = 0; i < config_.devices.size(); ++i) {
    devices_.push_back({sparkplug::DeviceMetrics(config_.devices[i], i), {}});
    by_name_[config_.devices[i].name] = i;
  }
}

SparkplugNode::~SparkplugNode() { mqtt_.reset(); }

std::string SparkplugNode::topic(const char* type) const {
  return prefix_ + type + "/" + config_.sparkplug.edge_node;
}

std::string SparkplugNode::device_topic(const char* type, std::size_t device) const {
  return topic(type) + "/" + devices_[device].metrics.name();
}

std::string SparkplugNode::start() {
  // Sparkplug's own rules for the edge node's client: a clean session, its
  // messages at QoS 0 (a gap in seq makes the host ask for a rebirth), the
  // NDEATH at QoS 1 and nothing retained.
  auto broker = config_.broker;
  broker.client_id += "-sparkplug";
  broker.qos = 0;
  LinkSession session;
  session.clean = true;
  session.renew_will = [this] { return next_will(); };
  // The will is made before each connection (the next bdSeq), not here.
  mqtt_ = std::make_unique<MqttLink>(
      broker, LastWill{topic("NDEATH"), "", false},
      std::vector<Subscription>{{topic("NCMD"), 1}, {topic("DCMD") + "/+", 1}}, outbox_,
      [this](const std::string& t, std::string_view p, bool) { on_message(t, std::string(p)); },
      [this] { born_again(); }, std::move(session));
  if (!mqtt_->setup_error().empty()) return mqtt_->setup_error();
  mqtt_->start();
  return {};
}

// bdSeq goes up with each connection the broker took (a retry that found
// no broker sent no CONNECT of its own, and keeps the number).
LastWill SparkplugNode::next_will() {
  const std::lock_guard lock(mutex_);
  if (!will_made_ || connected_since_will_) {
    will_made_ = true;
    connected_since_will_ = false;
    bd_seq_ = next_bd_seq_;
    next_bd_seq_ = (bd_seq_ + 1) % 256;
    std::ofstream out(config_.sparkplug.bdseq_file, std::ios::trunc);
    if (!(out << next_bd_seq_ << '\n') && !bd_seq_file_failed_) {
      bd_seq_file_failed_ = true;  // said once: the sequence goes on in memory
      fmt::print("fieldlink-gateway: cannot write the bdSeq file {}\n",
                 config_.sparkplug.bdseq_file);
      std::fflush(stdout);
    }
  }
  Payload death;
  death.set_timestamp(sparkplug::now_ms());
  sparkplug::node_death(death, bd_seq_);
  return {topic("NDEATH"), serialized(death), false};
}

void SparkplugNode::send(const std::string& topic, Payload& payload, bool reading) {
  payload.set_seq(seq_);
  seq_ = (seq_ + 1) % 256;
  if (!payload.has_timestamp()) payload.set_timestamp(sparkplug::now_ms());
  outbox_.push({topic, serialized(payload), false, reading});
}

void SparkplugNode::birth_of(std::size_t device) {
  auto& d = devices_[device];
  Payload payload;
  d.metrics.birth(payload, d.values);
  send(device_topic("DBIRTH", device), payload, false);
  d.born = true;
}

// The node and its answering devices are born again; what waited in the
// outbox from before goes after the births under new sequence numbers: a
// device's data as historical data when the device is born again (nothing
// may be said of a device that is not), the node's command results as they
// were; births and deaths of before are superseded.
void SparkplugNode::born_again() {
  const std::lock_guard lock(mutex_);
  std::vector<Message> waiting;
  while (auto message = outbox_.take()) waiting.push_back(std::move(*message));
  seq_ = 0;
  connected_since_will_ = true;
  Payload birth;
  sparkplug::node_birth(birth, bd_seq_);
  send(topic("NBIRTH"), birth, false);
  node_born_ = true;
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    devices_[i].born = false;
    if (devices_[i].online) birth_of(i);
  }
  const auto ddata = topic("DDATA") + "/";
  for (auto& message : waiting) {
    Payload payload;
    const bool node_data = message.topic == topic("NDATA");
    if (!node_data) {
      if (message.topic.compare(0, ddata.size(), ddata) != 0) continue;
      const auto found = by_name_.find(message.topic.substr(ddata.size()));
      if (found == by_name_.end() || !devices_[found->second].born) continue;
    }
    if (!payload.ParseFromString(message.payload)) continue;
    if (!node_data) {
      for (auto& metric : *payload.mutable_metrics()) metric.set_is_historical(true);
    }
    send(message.topic, payload, message.reading);
  }
}

void SparkplugNode::on_reading(const ReadingEvent& event) {
  const std::lock_guard lock(mutex_);
  auto& d = devices_[event.device];
  d.values.update(event);
  if (!d.online) return;
  if (!d.born && node_born_) {
    birth_of(event.device);  // the birth carries the reading
    return;
  }
  Payload payload;
  d.metrics.data(payload, event);
  send(device_topic("DDATA", event.device), payload, true);
}

void SparkplugNode::on_availability(std::size_t device, bool online) {
  const std::lock_guard lock(mutex_);
  auto& d = devices_[device];
  d.online = online;
  if (!node_born_) return;
  if (online && !d.born) {
    birth_of(device);
  } else if (!online && d.born) {
    Payload death;
    send(device_topic("DDEATH", device), death, false);
    d.born = false;
  }
}

void SparkplugNode::on_message(const std::string& t, const std::string& payload) {
  if (t == topic("NCMD")) {
    Payload command;
    if (command.ParseFromString(payload) && sparkplug::asks_rebirth(command)) born_again();
    return;
  }
  const auto dcmd = topic("DCMD") + "/";
  if (t.compare(0, dcmd.size(), dcmd) != 0) return;
  const auto found = by_name_.find(t.substr(dcmd.size()));
  if (found != by_name_.end()) on_command(found->second, payload);
}

// Each metric of a DCMD is one write: `Commands/NAME` with the JSON object
// of the command NAME as its String value, checked and run as the JSON
// topics' commands are.
void SparkplugNode::on_command(std::size_t device, const std::string& payload) {
  Payload command;
  if (!command.ParseFromString(payload)) {
    ++counters_.rejected;
    answer(device, rejected_payload("", "the payload is not a Sparkplug B payload"));
    return;
  }
  for (const auto& metric : command.metrics()) {
    const auto name = devices_[device].metrics.name_of(metric);
    const std::string prefix = sparkplug::kCommandPrefix;
    ParsedCommand parsed;
    if (name.compare(0, prefix.size(), prefix) != 0) {
      parsed.error = "'" + name + "' is not a command metric (Commands/NAME)";
    } else if (!metric.has_string_value()) {
      parsed.error = "'" + name + "' must be a String holding the command's JSON object";
    } else {
      parsed = parse_command(name.substr(prefix.size()), metric.string_value());
    }
    if (!parsed.command) {
      ++counters_.rejected;
      answer(device, rejected_payload(parsed.id, parsed.error));
      continue;
    }
    auto reply = [this, device](const Command& c, const CommandOutcome& outcome) {
      answer(device, result_payload(c.id, outcome));
    };
    if (!submit_(device, std::move(*parsed.command), std::move(reply))) ++counters_.duplicates;
  }
}

// A result as the device's metric, or, while the device is not born (it
// does not answer), as the node's with the device named.
void SparkplugNode::answer(std::size_t device, const std::string& json) {
  const std::lock_guard lock(mutex_);
  auto& d = devices_[device];
  Payload payload;
  if (d.born) {
    d.metrics.result(payload, json);
    send(device_topic("DDATA", device), payload, false);
    return;
  }
  auto named = nlohmann::json::parse(json);
  named["device"] = d.metrics.name();
  sparkplug::node_result(payload, named.dump());
  send(topic("NDATA"), payload, false);
}

bool SparkplugNode::stop(Seconds bound) {
  if (!mqtt_) return true;
  {
    const std::lock_guard lock(mutex_);
    Payload death;
    death.set_timestamp(sparkplug::now_ms());
    sparkplug::node_death(death, bd_seq_);
    outbox_.push({topic("NDEATH"), serialized(death), false, false});
  }
  return mqtt_->flush_and_close(bound);
}

}  // namespace fieldlink::gateway
