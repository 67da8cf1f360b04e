#include "gateway.h"

#include <map>

#include "fmt/format.h"
#include "payloads.h"

namespace fieldlink::gateway {

Gateway::Gateway(Config config)
    : config_(std::move(config)),
      site_prefix_("fieldlink/" + config_.site + "/"),
      outbox_(config_.buffer) {
  const auto start = Clock::now();
  std::map<std::string, Line*> serial_lines;
  const auto count = config_.devices.size();
  for (std::size_t i = 0; i < count; ++i) {
    const auto& device = config_.devices[i];
    devices_.push_back(std::make_unique<PolledDevice>(device, config_.backoff,
                                                      site_prefix_ + device.name + "/", i, count,
                                                      start, outbox_, counters_));
    Line* line = nullptr;
    if (const auto* serial = std::get_if<tools::SerialEndpoint>(&device.link)) {
      auto& shared = serial_lines[serial->device];
      if (!shared) {
        lines_.push_back(std::make_unique<Line>(silent_interval(serial->baud)));
        shared = lines_.back().get();
      }
      line = shared;
    } else {
      lines_.push_back(std::make_unique<Line>(std::nullopt));
      line = lines_.back().get();
    }
    line->add(devices_.back().get());
    by_name_[device.name] = {devices_.back().get(), line};
  }
}

Gateway::~Gateway() {
  for (auto& line : lines_) line->stop();
}

std::string Gateway::status_topic() const {
  return site_prefix_ + "gateway/" + config_.broker.client_id + "/status";
}

std::string Gateway::start() {
  for (const auto& device : devices_) {
    if (!device->made()) return "cannot make the handle of " + device->name();
  }
  mqtt_ = std::make_unique<MqttLink>(
      config_.broker, LastWill{status_topic(), status_payload(false)},
      // The commands, and the gateway's own status: a late last will (from a
      // node that dropped an old connection of this gateway after it moved to
      // another) is put right.
      std::vector<Subscription>{{site_prefix_ + "+/cmd/+", 1}, {status_topic(), 0}}, outbox_,
      [this](const std::string& topic, const std::string& payload) { on_message(topic, payload); },
      [this] { on_connected(); });
  if (!mqtt_->setup_error().empty()) return mqtt_->setup_error();
  mqtt_->start();
  for (auto& line : lines_) line->start();
  fmt::print("fieldlink-gateway: {} devices on {} lines, site {}, broker {}\n", devices_.size(),
             lines_.size(), config_.site, nodes_text(config_.broker.nodes));
  std::fflush(stdout);
  return {};
}

// After each connection: the status and every device's availability again,
// for a broker that came back without its retained messages.
void Gateway::on_connected() {
  outbox_.push({status_topic(), status_payload(true), true, false});
  for (const auto& device : devices_) {
    if (auto message = device->availability()) outbox_.push(std::move(*message));
  }
}

void Gateway::on_message(const std::string& topic, const std::string& payload) {
  if (topic == status_topic()) {
    if (payload == status_payload(false) && !stopping_) {
      outbox_.push({status_topic(), status_payload(true), true, false});
    }
    return;
  }
  // fieldlink/SITE/DEVICE/cmd/NAME
  if (topic.compare(0, site_prefix_.size(), site_prefix_) != 0) return;
  const auto rest = topic.substr(site_prefix_.size());
  const auto slash = rest.find("/cmd/");
  if (slash == std::string::npos) return;
  const auto found = by_name_.find(rest.substr(0, slash));
  if (found == by_name_.end()) return;  // another gateway's device
  const auto name = rest.substr(slash + 5);
  auto [device, line] = found->second;
  auto parsed = parse_command(name, payload);
  if (!parsed.command) {
    ++counters_.rejected;
    outbox_.push({topic + "/result", rejected_payload(parsed.id, parsed.error), false, false});
    return;
  }
  if (!line->submit(device, std::move(*parsed.command))) ++counters_.duplicates;
}

void Gateway::publish_counters() {
  std::size_t queued = 0;
  for (const auto& line : lines_) queued += line->queued();
  CountersSnapshot snapshot;
  snapshot.readings = counters_.readings.load();
  snapshot.failures = counters_.failures.load();
  snapshot.drops = outbox_.drops();
  snapshot.commands = counters_.commands.load();
  snapshot.duplicates = counters_.duplicates.load();
  snapshot.rejected = counters_.rejected.load();
  snapshot.outbox = outbox_.depth();
  snapshot.in_flight = mqtt_ ? mqtt_->in_flight() : 0;
  snapshot.commands_queued = queued;
  snapshot.broker_connections = mqtt_ ? mqtt_->connections() : 0;
  outbox_.push({site_prefix_ + "gateway/" + config_.broker.client_id + "/counters",
                payload(snapshot), false, false});
}

bool Gateway::stop() {
  stopping_ = true;
  for (auto& line : lines_) line->stop();
  for (const auto& device : devices_) device->go_offline();
  outbox_.push({status_topic(), status_payload(false), true, false});
  return mqtt_ ? mqtt_->flush_and_close(Seconds(config_.shutdown_flush)) : true;
}

}  // namespace fieldlink::gateway
