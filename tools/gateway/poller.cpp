#include "poller.h"

#include <algorithm>
#include <chrono>
#include <functional>

#include "cause.h"
#include "fmt/format.h"
#include "payloads.h"

namespace fieldlink::gateway {
namespace {

std::int64_t wall_clock_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<Seconds> seconds(std::optional<double> period) {
  if (!period) return std::nullopt;
  return Seconds(*period);
}

Clock::duration to_duration(Seconds s) { return std::chrono::duration_cast<Clock::duration>(s); }

DeviceHandle make_handle(const Link& link) {
  if (const auto* tcp = std::get_if<tools::TcpEndpoint>(&link)) {
    return CreatePlcDevice(tcp->address.c_str(), tcp->port);
  }
  const auto& serial = std::get<tools::SerialEndpoint>(link);
  return CreateWrDevice(serial.device.c_str(), serial.baud, serial.parity, serial.data_bits,
                        serial.stop_bits);
}

}  // namespace

void HandleCloser::operator()(FieldlinkDevice* handle) const {
  Disconnect(handle);
  DestroyDevice(handle);
}

PolledDevice::PolledDevice(const DeviceConfig& config, const BackoffConfig& backoff,
                           std::string prefix, std::size_t index, std::size_t count,
                           Clock::time_point start, Outbox& outbox, Counters& counters)
    : config_(config),
      prefix_(std::move(prefix)),
      handle_(make_handle(config.link)),
      outbox_(outbox),
      counters_(counters),
      periods_{seconds(config.poll.state), seconds(config.poll.weight), seconds(config.poll.vcc)},
      backoff_(Seconds(backoff.initial), Seconds(backoff.max),
               static_cast<unsigned>(std::hash<std::string>{}(config.name))) {
  for (int r = 0; r < kReadings; ++r) {
    if (periods_[r]) due_[r] = start + to_duration(start_phase(index, count, *periods_[r]));
  }
}

Clock::time_point PolledDevice::next_due() const {
  if (backing_off_) return probe_at_;
  auto due = Clock::time_point::max();
  for (int r = 0; r < kReadings; ++r) {
    if (periods_[r]) due = std::min(due, due_[r]);
  }
  return due;
}

void PolledDevice::poll(Clock::time_point now) {
  if (backing_off_ && !probe()) {
    failed(failure_cause(), now);
    return;
  }
  if (!linked_) {
    if (ConnectDevice(handle_.get()) != 0) {
      failed(failure_cause(), now);
      return;
    }
    linked_ = true;
  }
  if (backing_off_) {  // the probe got an answer: poll again from now on
    backing_off_ = false;
    backoff_.reset();
    for (int r = 0; r < kReadings; ++r) due_[r] = now;
  }
  int due = -1;
  for (int r = 0; r < kReadings; ++r) {
    if (periods_[r] && (due < 0 || due_[r] < due_[due])) due = r;
  }
  if (due >= 0) read(static_cast<Reading>(due), now);
}

// A silent device is probed with the shortest read there is (the supply
// voltage, under the handle's own time-out).
bool PolledDevice::probe() {
  if (!linked_) {
    if (ConnectDevice(handle_.get()) != 0) return false;
    linked_ = true;
  }
  unsigned short vcc = 0;
  return ReadVcc(handle_.get(), &vcc) >= 0;
}

void PolledDevice::read(Reading reading, Clock::time_point now) {
  unsigned short word = 0;
  unsigned short state = 0;
  int rc = -1;
  switch (reading) {
    case kState:
      rc = ReadState(handle_.get(), &word, &state);
      break;
    case kWeight:
      rc = ReadWeight(handle_.get(), &word);
      break;
    case kVcc:
      rc = ReadVcc(handle_.get(), &word);
      break;
    case kReadings:
      break;
  }
  if (rc < 0) {
    failed(failure_cause(), now);
    return;
  }
  const auto time_us = wall_clock_us();
  set_availability("online", "");
  const auto seq = ++seq_;
  switch (reading) {
    case kState:
      publish("state", payload(StateReading{seq, time_us, state, word}));
      break;
    case kWeight: {
      WeightReading weight{seq, time_us, word, std::nullopt, {}};
      if (config_.calibration) {
        const auto& c = config_.calibration->coefficients;
        weight.calibrated = CalcValue(word, c[0], c[1], c[2], c[3], c[4]);
        weight.unit = config_.calibration->unit;
      }
      publish("reading", payload(weight));
      break;
    }
    case kVcc:
      publish("vcc", payload(VccReading{seq, time_us, word}));
      break;
    case kReadings:
      break;
  }
  ++counters_.readings;
  due_[reading] = next_due_on_grid(due_[reading], to_duration(*periods_[reading]), Clock::now());
}

void PolledDevice::failed(const std::string& cause, Clock::time_point now) {
  ++counters_.failures;
  Disconnect(handle_.get());
  linked_ = false;
  backing_off_ = true;
  probe_at_ = now + to_duration(backoff_.next());
  set_availability("reconnecting", cause);
}

void PolledDevice::run(const Command& command) {
  ++counters_.commands;
  const auto outcome = execute(handle_.get(), command);
  Message message;
  message.topic = prefix_ + "cmd/" + std::string(writes::kind_name(command.write.kind)) + "/result";
  message.payload = result_payload(command.id, outcome);
  message.keep = true;
  outbox_.push(std::move(message));
}

void PolledDevice::go_offline() { set_availability("offline", ""); }

void PolledDevice::set_availability(const std::string& state, const std::string& cause) {
  {
    const std::lock_guard lock(availability_mutex_);
    if (state == availability_state_ && cause == availability_cause_) return;
    availability_state_ = state;
    availability_cause_ = cause;
  }
  fmt::print("fieldlink-gateway: {} {}{}\n", config_.name, state,
             cause.empty() ? "" : ": " + cause);
  std::fflush(stdout);
  if (auto message = availability()) outbox_.push(std::move(*message));
}

std::optional<Message> PolledDevice::availability() const {
  const std::lock_guard lock(availability_mutex_);
  if (availability_state_.empty()) return std::nullopt;
  Message message;
  message.topic = prefix_ + "availability";
  message.retain = true;
  message.payload = availability_payload(availability_state_, availability_cause_);
  return message;
}

void PolledDevice::publish(const char* topic, std::string payload) {
  Message message;
  message.topic = prefix_ + topic;
  message.payload = std::move(payload);
  message.reading = true;
  message.device = config_.name;
  message.seq = seq_;
  outbox_.push(std::move(message));
}

bool PolledDevice::remember(const std::string& id) {
  if (!recent_id_set_.insert(id).second) return false;
  recent_ids_.push_back(id);
  if (recent_ids_.size() > kRememberedIds) {
    recent_id_set_.erase(recent_ids_.front());
    recent_ids_.pop_front();
  }
  return true;
}

bool PolledDevice::first_delivery(const std::string& id) {
  if (!remember(id)) return false;
  // A store that cannot keep it is counted and said; the command runs all
  // the same (it is recognised while this run lasts).
  outbox_.remember_command(config_.name, id, kRememberedIds);
  return true;
}

void PolledDevice::restore(std::uint64_t last_seq, const std::vector<std::string>& command_ids) {
  seq_ = last_seq;
  for (const auto& id : command_ids) remember(id);
}

Line::Line(std::optional<Seconds> silent_interval) : silent_interval_(silent_interval) {}

Line::~Line() { stop(); }

void Line::add(PolledDevice* device) { devices_.push_back(device); }

void Line::start() {
  thread_ = std::thread([this] { run(); });
}

void Line::stop() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool Line::submit(PolledDevice* device, Command command) {
  {
    const std::lock_guard lock(mutex_);
    if (!device->first_delivery(command.id)) return false;
    commands_.emplace_back(device, std::move(command));
  }
  wake_.notify_all();
  return true;
}

std::size_t Line::queued() const {
  const std::lock_guard lock(mutex_);
  return commands_.size();
}

void Line::keep_silent_interval() {
  if (!silent_interval_) return;
  std::this_thread::sleep_until(last_request_end_ +
                                std::chrono::duration_cast<Clock::duration>(*silent_interval_));
}

void Line::run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (!commands_.empty()) {
      auto [device, command] = std::move(commands_.front());
      commands_.pop_front();
      lock.unlock();
      keep_silent_interval();
      device->run(command);
      last_request_end_ = Clock::now();
      lock.lock();
      continue;
    }
    PolledDevice* next = nullptr;
    auto due = Clock::time_point::max();
    for (auto* device : devices_) {
      if (device->next_due() < due) {
        due = device->next_due();
        next = device;
      }
    }
    const auto now = Clock::now();
    if (!next || due > now) {
      if (due == Clock::time_point::max()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, due);
      }
      continue;
    }
    lock.unlock();
    keep_silent_interval();
    next->poll(now);
    last_request_end_ = Clock::now();
    lock.lock();
  }
}

}  // namespace fieldlink::gateway
