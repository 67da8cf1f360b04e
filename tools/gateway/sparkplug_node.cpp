#include "sparkplug_node.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <new>

#include "fmt/format.h"
#include "nlohmann/json.hpp"
#include "payloads.h"

namespace fieldlink::gateway {
namespace {

using sparkplug::Payload;

constexpr const char* kNamespace = "spBv1.0/";

// A fence goes behind this many readings, or this long after the first
// reading it confirms, whichever comes first.
constexpr std::size_t kFenceEvery = 256;
constexpr auto kFenceAfter = std::chrono::milliseconds(5);
// Removals kept for a store that fails, at most (beyond, the readings
// they confirm are sent again after a restart: repeats, not losses).
constexpr std::size_t kMostRemovalsKept = 1 << 20;
// A node or device command message, at most: refused unread beyond (each
// of its writes is bounded by the command parser's own bound far below).
constexpr std::size_t kMostCommandMessageBytes = 64 * 1024;

bool parse(Payload& payload, std::string_view bytes) {
  return payload.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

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

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A device's result as the node says it: with the device named.
std::string named_result(const std::string& json, const std::string& device) {
  auto named = nlohmann::json::parse(json, nullptr, false);
  if (!named.is_object()) named = nlohmann::json::object();
  named["device"] = device;
  return named.dump();
}

}  // namespace

SparkplugNode::SparkplugNode(const Config& config, Counters& counters, Submit submit, Outbox* store)
    : config_(config),
      counters_(counters),
      submit_(std::move(submit)),
      prefix_(kNamespace + config.sparkplug.group + "/"),
      fence_topic_("fieldlink/" + config.site + "/gateway/" + config.broker.client_id +
                   "/sparkplug_fence"),
      outbox_(config.buffer),
      next_bd_seq_(read_bd_seq(config.sparkplug.bdseq_file)) {
  for (std::size_t i = 0; i < config_.devices.size(); ++i) {
    devices_.push_back({sparkplug::DeviceMetrics(config_.devices[i], i), {}});
    by_name_[config_.devices[i].name] = i;
  }
  pending_kinds_.resize(devices_.size());
  if (!config_.store.enabled) return;
  std::vector<QueuedReading> left;
  if (store) {
    store_ = store;
    left = store_->stored_sparkplug();
    store_->on_sparkplug_saved([this](const std::vector<std::uint64_t>& ids) { on_saved(ids); });
  } else {
    queue_ =
        std::make_unique<SparkplugQueue>(config_.store, config_.broker.client_id + "-sparkplug");
    if (!queue_->open()) {
      fmt::print("fieldlink-gateway: the Sparkplug queue fails, readings wait in memory: {}\n",
                 queue_->error());
      std::fflush(stdout);
      queue_failed_ = true;
      queue_.reset();
      return;
    }
    stored_seqs_ = queue_->seqs();
    left = queue_->readings();
  }
  // What the last run left waits for the births of the first connection.
  for (auto& reading : left) {
    next_id_ = std::max(next_id_, reading.id + 1);
    const auto found = by_name_.find(reading.device);
    if (!reading.result.empty()) {
      // A result goes whatever became of its device: as the node's, with
      // the device named, when it left the configuration.
      reading.event.device = found == by_name_.end() ? kNodeOnly : found->second;
      if (found == by_name_.end()) reading.result = named_result(reading.result, reading.device);
      pending_.emplace(reading.id, Pending{reading.event, true, false, std::move(reading.result)});
      ++results_;
      continue;
    }
    if (found == by_name_.end()) {  // a device that left the configuration
      removed_.push_back(reading.id);
      continue;
    }
    reading.event.device = found->second;
    const auto& pending = pending_.emplace(reading.id, Pending{reading.event, true, false, {}});
    count_unsent(pending.first->second, 1);
    auto& seq = stored_seqs_[reading.device];
    seq = std::max(seq, reading.event.seq);
  }
  while (unsent_ > config_.buffer) drop_one_reading();
}

SparkplugNode::~SparkplugNode() {
  if (store_) store_->on_sparkplug_saved(nullptr);
  stop_writer();
  mqtt_.reset();
}

std::uint64_t SparkplugNode::drops() const {
  const std::lock_guard lock(mutex_);
  return outbox_.drops() + queue_drops_;
}

std::size_t SparkplugNode::depth() const {
  const std::lock_guard lock(mutex_);
  return pending_.size();
}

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
  session.acknowledged = [this](std::int64_t fence) { on_fence(fence); };
  // The will is made before each connection (the next bdSeq), not here.
  mqtt_ = std::make_unique<MqttLink>(
      broker, LastWill{topic("NDEATH"), "", false},
      std::vector<Subscription>{{topic("NCMD"), 1}, {topic("DCMD") + "/+", 1}}, outbox_,
      [this](const std::string& t, std::string_view p, bool retained) {
        on_message(t, p, retained);
      },
      [this] { born_again(); }, std::move(session));
  if (!mqtt_->setup_error().empty()) return mqtt_->setup_error();
  writer_ = std::thread([this] { write_queue(); });
  mqtt_->start();
  return {};
}

// Writes what was read since its last write and removes what the broker
// has, in one transaction; then sends the readings written (a reading goes
// out only once it is on the disk) and the fence behind them when it is due.
void SparkplugNode::write_queue() {
  std::unique_lock lock(mutex_);
  auto last_sync = std::chrono::steady_clock::now();
  const auto sync_period = std::chrono::duration<double>(std::max(config_.store.sync, 0.1));
  while (true) {
    // (A row written in the JSON store wakes it without the lock: a wake
    // that comes just before the wait is caught by the next turn.)
    const auto wait = unfenced_.empty() && !store_ ? std::chrono::milliseconds(100) : kFenceAfter;
    wake_writer_.wait_for(lock, wait, [this] {
      return stop_writer_ || turn_asked_ || saved_.load() || !unsaved_.empty() || !removed_.empty();
    });
    take_saved();
    std::vector<QueuedReading> added;
    const auto ids = std::move(unsaved_);
    unsaved_.clear();
    auto removed = std::move(removed_);
    removed_.clear();
    for (const auto id : ids) {
      const auto found = pending_.find(id);
      if (found == pending_.end()) continue;  // dropped before it was written
      added.push_back({id, devices_[found->second.event.device].metrics.name(), found->second.event,
                       found->second.result});
    }
    const bool stopping = stop_writer_;
    lock.unlock();
    bool written = true;
    if (store_) {
      store_->sparkplug_done(removed);  // written with the JSON side's next write
    } else if (queue_) {
      written = queue_->write(added, removed);
      if (written && std::chrono::steady_clock::now() - last_sync >= sync_period) {
        last_sync = std::chrono::steady_clock::now();
        written = queue_->sync();
      }
    }
    lock.lock();
    if (!written) {
      // The readings wait in memory alone; the removals come again.
      if (!queue_failed_) {
        fmt::print("fieldlink-gateway: the Sparkplug queue fails, readings wait in memory: {}\n",
                   queue_->error());
        std::fflush(stdout);
      }
      queue_failed_ = true;
      if (removed_.size() + removed.size() <= kMostRemovalsKept) {
        removed_.insert(removed_.end(), removed.begin(), removed.end());
      }
    } else if (queue_failed_ && queue_) {
      queue_failed_ = false;
      fmt::print("fieldlink-gateway: the Sparkplug queue works again\n");
      std::fflush(stdout);
    }
    for (const auto id : ids) {
      const auto found = pending_.find(id);
      if (found == pending_.end()) {
        if (written && queue_) removed_.push_back(id);  // dropped while it was written
        continue;
      }
      found->second.saved = true;
    }
    if (node_born_ && mqtt_ && mqtt_->connected()) send_ready();
    if (!unfenced_.empty() && (unfenced_.size() >= kFenceEvery || stopping ||
                               std::chrono::steady_clock::now() - last_fence_ >= kFenceAfter)) {
      send_fence();
    }
    ++writer_turns_;
    turn_ended_.notify_all();
    if (stopping) break;
  }
}

void SparkplugNode::send_what_was_read(Seconds bound) {
  std::unique_lock lock(mutex_);
  if (store_ || !writer_.joinable()) return;  // with the JSON store, its writer writes them
  // A turn under way may have taken its rows before the last readings
  // came: the one after it takes them all.
  const auto until = writer_turns_ + 2;
  turn_asked_ = true;
  wake_writer_.notify_all();
  turn_ended_.wait_for(lock, bound, [&] { return writer_turns_ >= until; });
  turn_asked_ = false;
}

void SparkplugNode::stop_writer() {
  {
    const std::lock_guard lock(mutex_);
    stop_writer_ = true;
  }
  wake_writer_.notify_all();
  if (writer_.joinable()) writer_.join();
}

// The readings and results written, in the order made, while fewer than
// `buffer` readings are out unconfirmed (so that the outbox never holds
// more, and the queue at most twice as many): from the first not yet sent
// on. A reading of a device not born is passed over (it goes after its
// birth); a result goes at once (the node's, while its device is not born).
// With the lock held.
void SparkplugNode::send_ready() {
  for (auto it = pending_.lower_bound(next_to_send_); it != pending_.end(); ++it) {
    auto& [id, pending] = *it;
    const bool result = !pending.result.empty();
    if (!pending.sent && (result || devices_[pending.event.device].born)) {
      if (!pending.saved || (!result && sent_readings() >= config_.buffer)) return;
      send_reading(id, pending);
    }
    next_to_send_ = id + 1;
  }
}

std::size_t SparkplugNode::sent_readings() const { return pending_.size() - unsent_ - results_; }

// A reading as history when it was made before its device's birth; a
// result as it was (it answers its own command, whenever it comes), the
// node's with the device named while the device is not born. With the
// lock held.
void SparkplugNode::send_reading(std::uint64_t id, Pending& pending) {
  Payload payload;
  const auto device = pending.event.device;
  std::string to;
  if (pending.result.empty()) {
    devices_[device].metrics.data(payload, pending.event);
    if (id < devices_[device].born_at) {
      for (auto& metric : *payload.mutable_metrics()) metric.set_is_historical(true);
    }
    to = device_topic("DDATA", device);
  } else if (device != kNodeOnly && devices_[device].born) {
    devices_[device].metrics.result(payload, pending.result, pending.event.time_us);
    to = device_topic("DDATA", device);
  } else {
    sparkplug::node_result(payload,
                           device == kNodeOnly
                               ? pending.result
                               : named_result(pending.result, devices_[device].metrics.name()),
                           pending.event.time_us);
    to = topic("NDATA");
  }
  if (unfenced_.empty()) last_fence_ = std::chrono::steady_clock::now();
  send(to, payload, false);
  if (!pending.sent) count_unsent(pending, -1);
  pending.sent = true;
  unfenced_.push_back(id);
  if (unfenced_.size() >= kFenceEvery) send_fence();  // within a long run of them too
}

// After a device's birth: its readings that the cursor passed over.
void SparkplugNode::send_waiting(std::size_t device) {
  for (auto it = pending_.begin(); it != pending_.end() && it->first < next_to_send_; ++it) {
    auto& [id, pending] = *it;
    if (pending.event.device == device && pending.result.empty() && pending.saved &&
        !pending.sent) {
      send_reading(id, pending);
    }
  }
}

// A QoS 1 message behind the readings sent since the last one: its
// acknowledgement confirms them.
void SparkplugNode::send_fence() {
  const auto number = next_fence_++;
  fences_[number] = {epoch_, std::move(unfenced_)};
  unfenced_.clear();
  Message fence(fence_topic_, std::to_string(number));
  fence.qos = 1;
  fence.row = number;
  outbox_.push(std::move(fence));
}

// On the link's thread: the fence's readings leave the queue. A fence of
// an earlier birth (or connection) confirms nothing: its readings went out
// again after the births that followed.
void SparkplugNode::on_fence(std::int64_t number) {
  const std::lock_guard lock(mutex_);
  const auto found = fences_.find(number);
  if (found == fences_.end()) return;
  if (found->second.epoch == epoch_) {
    for (const auto id : found->second.ids) {
      const auto reading = pending_.find(id);
      if (reading == pending_.end() || !reading->second.sent) continue;
      if (!reading->second.result.empty()) --results_;
      pending_.erase(reading);
      removed_.push_back(id);  // and room for more to go out
    }
  }
  fences_.erase(found);
  wake_writer_.notify_one();
}

// From the JSON side's writing thread: its transaction held these rows
// (or it failed, and they wait in memory alone): they may go out.
void SparkplugNode::on_saved(const std::vector<std::uint64_t>& ids) {
  {
    const std::lock_guard lock(saved_mutex_);
    saved_ids_.insert(saved_ids_.end(), ids.begin(), ids.end());
  }
  saved_ = true;
  wake_writer_.notify_one();
}

void SparkplugNode::take_saved() {
  if (!saved_.exchange(false)) return;
  std::vector<std::uint64_t> ids;
  {
    const std::lock_guard lock(saved_mutex_);
    ids.swap(saved_ids_);
  }
  for (const auto id : ids) {
    const auto found = pending_.find(id);
    if (found == pending_.end()) {
      removed_.push_back(id);  // dropped while it was written
      continue;
    }
    found->second.saved = true;
  }
}

void SparkplugNode::count_unsent(const Pending& pending, int change) {
  if (!pending.result.empty()) return;
  const auto& event = pending.event;
  auto& kind = pending_kinds_[event.device][static_cast<std::size_t>(event.kind)];
  kind = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(kind) + change);
  unsent_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(unsent_) + change);
}

// Beyond `buffer` readings not sent: the oldest of them that a newer one
// of the same device and kind supersedes, else the oldest; counted. (A
// reading sent is out: the outbox bounds those, and counts its own drops.)
// A result is never dropped. With the lock held.
void SparkplugNode::drop_one_reading() {
  const auto superseded = [this](const auto& entry) {
    const auto& event = entry.second.event;
    return !entry.second.sent && entry.second.result.empty() &&
           pending_kinds_[event.device][static_cast<std::size_t>(event.kind)] > 1;
  };
  // The readings not sent are those from the cursor on, but for a device's
  // that was not born when the cursor passed: these first, cheaply.
  const auto cursor = pending_.lower_bound(next_to_send_);
  auto victim = std::find_if(cursor, pending_.end(), superseded);
  if (victim == pending_.end()) victim = std::find_if(pending_.begin(), cursor, superseded);
  if (victim == cursor) victim = pending_.end();
  if (victim == pending_.end()) {
    victim = std::find_if(pending_.begin(), pending_.end(), [](const auto& entry) {
      return !entry.second.sent && entry.second.result.empty();
    });
  }
  if (victim == pending_.end()) return;
  count_unsent(victim->second, -1);
  if (victim->second.saved && (queue_ || store_)) removed_.push_back(victim->first);
  pending_.erase(victim);
  ++queue_drops_;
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
  d.born_at = next_id_;
}

// The node and its answering devices are born again; after the births,
// under new sequence numbers, every result and every reading of a device
// born again that no fence confirmed, in the order made, the readings as
// historical data (nothing may be said of a device that is not born: its
// readings wait for its birth). What waited in the outbox from before
// (births, deaths, data, results, fences) is superseded.
void SparkplugNode::born_again() {
  const std::lock_guard lock(mutex_);
  while (outbox_.take()) {
  }
  ++epoch_;
  fences_.clear();
  unfenced_.clear();
  for (auto& [id, pending] : pending_) {
    if (pending.sent) count_unsent(pending, 1);
    pending.sent = false;
  }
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
  next_to_send_ = 0;
  send_ready();
  if (!unfenced_.empty()) send_fence();
}

// Into the queue: sent once it is on the disk (written by the node's
// writer, or, in the JSON store, with the JSON reading it returns to).
std::optional<QueuedReading> SparkplugNode::on_reading(const ReadingEvent& event) {
  const std::lock_guard lock(mutex_);
  auto& d = devices_[event.device];
  d.values.update(event);
  const auto id = next_id_++;
  const auto& pending = pending_.emplace(id, Pending{event, false, false, {}});
  count_unsent(pending.first->second, 1);
  std::optional<QueuedReading> row;
  if (store_) {
    row = QueuedReading{id, d.metrics.name(), event, {}};
  } else {
    unsaved_.push_back(id);
    if (unsaved_.size() == 1) wake_writer_.notify_one();
  }
  while (unsent_ > config_.buffer) drop_one_reading();
  if (d.online && !d.born && node_born_) {
    birth_of(event.device);  // the birth carries the reading
    send_waiting(event.device);
  }
  return row;
}

void SparkplugNode::on_availability(std::size_t device, bool online) {
  const std::lock_guard lock(mutex_);
  auto& d = devices_[device];
  d.online = online;
  if (!node_born_) return;
  if (online && !d.born) {
    birth_of(device);
    send_waiting(device);
  } else if (!online && d.born) {
    Payload death;
    send(device_topic("DDEATH", device), death, false);
    d.born = false;
  }
}

void SparkplugNode::on_message(const std::string& t, std::string_view payload, bool retained) {
  if (t == topic("NCMD")) {
    Payload command;
    if (payload.size() <= kMostCommandMessageBytes && parse(command, payload) &&
        sparkplug::asks_rebirth(command)) {
      born_again();
    }
    return;
  }
  const auto dcmd = topic("DCMD") + "/";
  if (t.compare(0, dcmd.size(), dcmd) != 0) return;
  const auto found = by_name_.find(t.substr(dcmd.size()));
  if (found == by_name_.end()) return;
  // A failure of memory while a command message is handled is answered, not fatal.
  try {
    on_command(found->second, payload, retained);
  } catch (const std::bad_alloc&) {
    ++counters_.memory_failures;
    ++counters_.rejected;
    try {
      answer(found->second, rejected_payload("", kNoMemoryForCommand));
    } catch (const std::bad_alloc&) {  // counted; nothing more can be said
    }
  }
}

// Each metric of a DCMD is one write: `Commands/NAME` with the JSON object
// of the command NAME as its String value, checked and run as the JSON
// topics' commands are.
void SparkplugNode::on_command(std::size_t device, std::string_view payload, bool retained) {
  if (payload.size() > kMostCommandMessageBytes) {
    ++counters_.rejected;
    answer(device, rejected_payload(
                       "", fmt::format("the payload is over {} bytes", kMostCommandMessageBytes)));
    return;
  }
  Payload command;
  if (!parse(command, payload)) {
    ++counters_.rejected;
    answer(device, rejected_payload("", "the payload is not a Sparkplug B payload"));
    return;
  }
  for (const auto& metric : command.metrics()) {
    const auto name = devices_[device].metrics.name_of(metric);
    const std::string prefix = sparkplug::kCommandPrefix;
    // What the error calls it: by its name, and its alias when named by that.
    auto called = "'" + name + "'";
    if (!metric.has_name() && metric.has_alias()) {
      called = name.empty() ? fmt::format("alias {}, not a metric of the device,", metric.alias())
                            : fmt::format("{} (alias {})", called, metric.alias());
    } else if (!metric.has_name()) {
      called = "a metric without a name or an alias";
    }
    ParsedCommand parsed;
    if (name.compare(0, prefix.size(), prefix) != 0) {
      parsed.error = called + " is not a command metric (Commands/NAME)";
    } else if (!metric.has_string_value()) {
      parsed.error = called + " must be a String holding the command's JSON object";
    } else {
      parsed = parse_command(name.substr(prefix.size()), metric.string_value());
    }
    if (retained) {
      parsed.command.reset();
      parsed.error = kRetainedCommand;
    }
    if (!parsed.command) {
      ++counters_.rejected;
      answer(device, rejected_payload(parsed.id, parsed.error));
      continue;
    }
    auto reply = [this, device](const Command&, const std::string& result) {
      answer(device, result);
    };
    if (!submit_(device, std::move(*parsed.command), std::move(reply))) ++counters_.duplicates;
  }
}

// A result goes through the queue as a reading does (on the disk before
// it is sent, sent again after the next births until a fence confirmed
// it), as the device's metric, or, while the device is not born (it does
// not answer), as the node's with the device named. In the JSON store it
// is written at once, in a transaction of its own.
void SparkplugNode::answer(std::size_t device, const std::string& json) {
  std::optional<QueuedReading> row;
  {
    const std::lock_guard lock(mutex_);
    ReadingEvent event;
    event.device = device;
    event.time_us = now_us();
    const auto id = next_id_++;
    pending_.emplace(id, Pending{event, false, false, json});
    ++results_;
    if (store_) {
      row = QueuedReading{id, devices_[device].metrics.name(), event, json};
    } else {
      unsaved_.push_back(id);
      if (unsaved_.size() == 1) wake_writer_.notify_one();
    }
  }
  if (row) store_->push_sparkplug(std::move(*row));
}

// The writer's last write sends what was read before the stop, with a
// fence behind it; the NDEATH follows, and once the broker has it all the
// readings it confirmed leave the queue.
bool SparkplugNode::stop(Seconds bound) {
  if (!mqtt_) return true;
  stop_writer();
  {
    const std::lock_guard lock(mutex_);
    if (!unfenced_.empty()) send_fence();
    Payload death;
    death.set_timestamp(sparkplug::now_ms());
    sparkplug::node_death(death, bd_seq_);
    // At QoS 1, as the last will it stands for: the stop waits for the
    // broker's acknowledgement of it.
    Message message(topic("NDEATH"), serialized(death));
    message.qos = 1;
    outbox_.push(std::move(message));
  }
  const bool all_out = mqtt_->flush_and_close(bound);
  std::vector<std::uint64_t> removed;
  {
    const std::lock_guard lock(mutex_);
    removed.swap(removed_);
  }
  if (store_) {
    store_->sparkplug_done(removed);  // the JSON side's last write removes them
  } else if (queue_) {
    queue_->write({}, removed);
  }
  return all_out;
}

}  // namespace fieldlink::gateway
