#include "gateway.h"

#include <algorithm>
#include <map>
#include <new>
#include <thread>

#include "fmt/format.h"
#include "homeassistant.h"
#include "payloads.h"

namespace fieldlink::gateway {
namespace {

std::unique_ptr<Store> open_store(const Config& config) {
  if (!config.store.enabled) return nullptr;
  return std::make_unique<Store>(config.store, config.broker.client_id);
}

}  // namespace

Gateway::Gateway(Config config)
    : config_(std::move(config)),
      site_prefix_("fieldlink/" + config_.site + "/"),
      outbox_(config_.buffer, open_store(config_), config_.store.sync) {
  // With the JSON topics too, the Sparkplug node's queue is a table of the
  // store, written in the JSON readings' transactions, and the store's seqs
  // are those of both; with Sparkplug alone its queue's seqs lead.
  if (sparkplug_readings(config_)) {
    sparkplug_ = std::make_unique<SparkplugNode>(
        config_, counters_,
        [this](std::size_t i, Command command, CommandReply reply) {
          auto [device, line] = by_name_.at(config_.devices[i].name);
          return line->submit(device, std::move(command), std::move(reply));
        },
        json_readings(config_) && outbox_.stores() ? &outbox_ : nullptr);
  }
  auto seqs = outbox_.stored_seqs();
  if (sparkplug_) {
    for (const auto& [device, seq] : sparkplug_->stored_seqs()) {
      seqs[device] = std::max(seqs[device], seq);
    }
  }
  const auto command_ids = outbox_.stored_command_ids();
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
    const auto seq = seqs.find(device.name);
    const auto ids = command_ids.find(device.name);
    devices_.back()->restore(seq == seqs.end() ? 0 : seq->second,
                             ids == command_ids.end() ? std::vector<std::string>{} : ids->second);
    line->add(devices_.back().get());
    by_name_[device.name] = {devices_.back().get(), line};
  }
  for (auto& device : devices_) device->observe(sparkplug_.get(), json_readings(config_));
}

// The writer wakes the broker side: it ends before the broker side goes.
Gateway::~Gateway() {
  for (auto& line : lines_) line->stop();
  outbox_.stop_writer();
}

std::string Gateway::status_topic() const {
  return site_prefix_ + "gateway/" + config_.broker.client_id + "/status";
}

std::string Gateway::start() {
  for (const auto& device : devices_) {
    if (!device->made()) return "cannot make the handle of " + device->name();
  }
  // The commands, and the gateway's own status: a late last will (from a
  // node that dropped an old connection of this gateway after it moved to
  // another) is put right.
  std::vector<Subscription> subscriptions{{site_prefix_ + "+/cmd/+", 1}, {status_topic(), 0}};
  if (config_.homeassistant) {
    subscriptions.push_back({homeassistant::own_configs(config_, *config_.homeassistant), 1});
  }
  mqtt_ = std::make_unique<MqttLink>(
      config_.broker, LastWill{status_topic(), status_payload(false)}, std::move(subscriptions),
      outbox_,
      [this](const std::string& topic, std::string_view payload, bool retained) {
        on_message(topic, payload, retained);
      },
      [this] { on_connected(); });
  if (!mqtt_->setup_error().empty()) return mqtt_->setup_error();
  outbox_.start_writer();
  mqtt_->start();
  if (sparkplug_) {
    if (auto error = sparkplug_->start(); !error.empty()) return error;
  }
  for (auto& line : lines_) line->start();
  fmt::print("fieldlink-gateway: {} devices on {} lines, site {}, broker {}\n", devices_.size(),
             lines_.size(), config_.site, nodes_text(config_.broker.nodes));
  const auto store = outbox_.store_state();
  if (store.enabled && store.problem.empty()) {
    fmt::print("fieldlink-gateway: store {}: {} messages waiting\n", config_.store.path,
               store.stored);
  } else if (store.enabled) {
    fmt::print("fieldlink-gateway: the store fails, messages wait in memory: {}\n", store.problem);
  }
  std::fflush(stdout);
  return {};
}

// After each connection: the status and every device's availability again,
// for a broker that came back without its retained messages.
void Gateway::on_connected() {
  outbox_.push(status(true));
  for (const auto& device : devices_) {
    if (auto message = device->availability()) outbox_.push(std::move(*message));
  }
  if (config_.homeassistant) {
    for (auto& message : homeassistant::discovery_messages(config_, *config_.homeassistant)) {
      outbox_.push(std::move(message));
    }
  }
  outbox_.push(counters());
}

Message Gateway::status(bool online) {
  const auto problem = outbox_.store_state().problem;
  const std::lock_guard lock(status_mutex_);
  announced_problem_ = problem;
  return {status_topic(), status_payload(online, problem), true, false};
}

// A command message is read where the client library holds it (the parser
// bounds its size before it parses), and a failure of memory while it is
// handled is answered, not fatal.
void Gateway::on_message(const std::string& topic, std::string_view payload, bool retained) {
  try {
    take_command(topic, payload, retained);
  } catch (const std::bad_alloc&) {
    ++counters_.memory_failures;
    ++counters_.rejected;
    try {
      outbox_.push(
          {topic + "/result", rejected_payload("", kNoMemoryForCommand), false, false, true});
    } catch (const std::bad_alloc&) {  // counted; nothing more can be said
    }
  }
}

void Gateway::take_command(const std::string& topic, std::string_view payload, bool retained) {
  if (config_.homeassistant) {
    if (auto removal = homeassistant::removal(config_, *config_.homeassistant, topic, payload)) {
      outbox_.push(std::move(*removal));
      return;
    }
  }
  if (topic == status_topic()) {
    if (payload == status_payload(false) && !stopping_) outbox_.push(status(true));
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
  const auto reject = [&](const std::string& id, const std::string& error) {
    ++counters_.rejected;
    outbox_.push({topic + "/result", rejected_payload(id, error), false, false, true});
  };
  auto parsed = parse_command(name, payload);
  if (retained) return reject(parsed.id, kRetainedCommand);
  if (!parsed.command) return reject(parsed.id, parsed.error);
  if (!line->submit(device, std::move(*parsed.command))) ++counters_.duplicates;
}

Message Gateway::counters() {
  std::size_t queued = 0;
  for (const auto& line : lines_) queued += line->queued();
  const auto store = outbox_.store_state();
  CountersSnapshot snapshot;
  snapshot.readings = counters_.readings.load();
  snapshot.failures = counters_.failures.load();
  snapshot.drops = outbox_.drops();
  snapshot.commands = counters_.commands.load();
  snapshot.duplicates = counters_.duplicates.load();
  snapshot.rejected = counters_.rejected.load();
  snapshot.memory_failures = counters_.memory_failures.load();
  snapshot.outbox = outbox_.depth();
  snapshot.in_flight = mqtt_ ? mqtt_->in_flight() : 0;
  snapshot.commands_queued = queued;
  snapshot.broker_connections = mqtt_ ? mqtt_->connections() : 0;
  snapshot.stored = store.stored;
  snapshot.oldest_unsent_s = store.oldest_unsent_s;
  snapshot.store_errors = store.errors;
  if (sparkplug_) {
    snapshot.sparkplug_drops = sparkplug_->drops();
    snapshot.sparkplug_outbox = sparkplug_->depth();
  }
  return {site_prefix_ + "gateway/" + config_.broker.client_id + "/counters", payload(snapshot),
          false, false};
}

// While the broker is away the counters wait: the first one after each
// connection comes from on_connected(), with the connection counted. A
// change of the store's problem is announced in the status at once.
void Gateway::publish_counters() {
  if (!mqtt_ || !mqtt_->connected()) return;
  bool changed = false;
  {
    const std::lock_guard lock(status_mutex_);
    changed = outbox_.store_state().problem != announced_problem_;
  }
  if (changed) outbox_.push(status(true));
  outbox_.push(counters());
}

bool Gateway::stop() {
  stopping_ = true;
  for (auto& line : lines_) line->stop();
  // Both clients flush at once, within one bound.
  const auto bound = Seconds(config_.shutdown_flush);
  if (sparkplug_) sparkplug_->send_what_was_read(bound);
  for (const auto& device : devices_) device->go_offline();
  outbox_.push(status(false));
  bool sparkplug_out = true;
  std::thread sparkplug_flush;
  if (sparkplug_) sparkplug_flush = std::thread([&] { sparkplug_out = sparkplug_->stop(bound); });
  const bool json_out = mqtt_ ? mqtt_->flush_and_close(bound) : true;
  if (sparkplug_flush.joinable()) sparkplug_flush.join();
  return json_out && sparkplug_out;
}

}  // namespace fieldlink::gateway
