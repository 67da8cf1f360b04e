#include "poller.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>

#include "cause.h"
#include "fmt/format.h"
#include "payloads.h"

namespace fieldlink::gateway {
namespace {

// A line's thread runs this much nicer than the broker side, so that many
// lines busy at once never take the processor from the one thread that
// publishes what they read (nice is per thread on Linux; raising it needs
// no privilege). Measured in bench/gateway: on a loaded machine the broker
// side otherwise loses half its throughput to the pollers.
constexpr int kLineNiceness = 8;

void yield_to_the_broker_side() {
  const auto thread = static_cast<id_t>(gettid());
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, thread);
  if (errno == 0) setpriority(PRIO_PROCESS, thread, std::min(nice + kLineNiceness, 19));
}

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
      index_(index),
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

void PolledDevice::observe(ReadingObserver* observer, bool json_readings) {
  observer_ = observer;
  json_readings_ = json_readings;
}

// How long a held topic waits before it looks at the broker side again (a
// broker lost meanwhile does not tell the devices).
constexpr auto kHeldRecheck = std::chrono::milliseconds(50);
// The longest a reading holds its topic: a broker that takes nothing for
// so long (or a reading lost on its way) costs one poll a second a topic,
// not a topic that is never polled again.
constexpr auto kLongestHold = std::chrono::seconds(1);
// A read that takes this long is the device's pace, not the broker side's:
// such a device's polls do not wait for room in the credit (with a
// hundred of them answering after 20 ms, a credit of 100 held through
// each request would allow 5,000 readings a second, whatever the broker
// takes).
constexpr auto kSlowRead = std::chrono::milliseconds(1);

// `blocked_` is set before `waiting_` is read, and `left` clears `waiting_`
// before it reads `blocked_`: either the line sees the reading gone, or
// `left` sees the line held and nudges it.
bool PolledDevice::held(int reading, Clock::time_point now) const {
  if (due_[reading] > now || now >= pushed_at_[reading] + kLongestHold || !outbox_.draining()) {
    return false;
  }
  blocked_[reading] = true;
  if (waiting_[reading]) return true;
  blocked_[reading] = false;
  return false;
}

Clock::time_point PolledDevice::due(int reading, Clock::time_point now) const {
  if (!periods_[reading]) return Clock::time_point::max();
  if (!held(reading, now)) return due_[reading];
  return std::min(now + kHeldRecheck, pushed_at_[reading] + kLongestHold);
}

// `credit_blocked_` is set before the poll asks for room, and
// credit_free() clears it before it nudges: as with a held topic, either
// the line sees it cleared, or the nudge finds the line asleep.
Clock::time_point PolledDevice::next_due() const {
  if (backing_off_) return probe_at_;
  const auto now = Clock::now();
  auto next = Clock::time_point::max();
  for (int r = 0; r < kReadings; ++r) next = std::min(next, due(r, now));
  if (credit_blocked_ && next != Clock::time_point::max()) {
    next = std::max(next, std::min(now + kHeldRecheck, next + kLongestHold));
  }
  return next;
}

// A line held by this reading is woken now only if there is room for its
// poll; otherwise it waits for the room with the others (one wake, not two).
void PolledDevice::left(int slot) {
  auto& credit = outbox_.credit();
  credit.release();
  waiting_[slot] = false;
  if (!blocked_[slot].exchange(false) || !line_) return;
  credit_blocked_ = true;
  if (outbox_.draining() && !slow_ && credit.wait_if_full(this)) return;
  credit_blocked_ = false;
  line_->nudge();
}

void PolledDevice::credit_free() {
  credit_blocked_ = false;
  if (line_) line_->nudge();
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
  int next = -1;  // the earliest due topic that is not held
  for (int r = 0; r < kReadings; ++r) {
    if (!periods_[r] || held(r, now)) continue;
    if (next < 0 || due_[r] < due_[next]) next = r;
  }
  if (next < 0) return;
  // While the broker drains, the poll waits for room among the readings
  // on their way (for a second at most, as a held topic does).
  poll_counted_ = !slow_;
  if (poll_counted_) {
    const bool bounded = outbox_.draining() && now < due_[next] + kLongestHold;
    credit_blocked_ = true;
    if (!outbox_.credit().take(this, bounded)) return;
  }
  credit_blocked_ = false;
  read(static_cast<Reading>(next), now);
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
  const auto asked = Clock::now();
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
    if (poll_counted_) outbox_.credit().release();
    failed(failure_cause(), now);
    return;
  }
  slow_ = Clock::now() - asked >= kSlowRead;
  const auto time_us = wall_clock_us();
  set_availability("online", "");
  const auto seq = ++seq_;
  // The other encoding's row, if any, goes into the store with the JSON reading.
  std::optional<QueuedReading> queued;
  if (observer_) {
    static constexpr ReadingKind kKinds[] = {ReadingKind::state, ReadingKind::weight,
                                             ReadingKind::vcc};
    queued = observer_->on_reading({index_, kKinds[reading], word, state, time_us, seq});
  }
  // The JSON reading holds the poll's room until it leaves the outbox.
  if (json_readings_) {
    publish_json(reading, seq, time_us, word, state, std::move(queued));
  } else if (poll_counted_) {
    outbox_.credit().release();
  }
  ++counters_.readings;
  due_[reading] = next_due_on_grid(due_[reading], to_duration(*periods_[reading]), Clock::now());
}

// Beside the words: the supply voltage in volts, the state's name, and the
// count of this topic's own messages (`topic_seq`), so that a subscriber of
// one topic tells a gap from the other topics' readings.
void PolledDevice::publish_json(Reading reading, std::uint64_t seq, std::int64_t time_us,
                                std::uint16_t word, std::uint16_t state,
                                std::optional<QueuedReading> queued) {
  const auto topic_seq = ++topic_seq_[reading];
  switch (reading) {
    case kState:
      publish(reading, "state", payload(StateReading{seq, time_us, state, word, topic_seq}),
              std::move(queued));
      break;
    case kWeight: {
      WeightReading weight{seq, time_us, word, std::nullopt, {}, topic_seq};
      if (config_.calibration) {
        const auto& c = config_.calibration->coefficients;
        weight.calibrated = CalcValue(word, c[0], c[1], c[2], c[3], c[4]);
        weight.unit = config_.calibration->unit;
      }
      publish(reading, "reading", payload(weight), std::move(queued));
      break;
    }
    case kVcc:
      publish(reading, "vcc", payload(VccReading{seq, time_us, word, topic_seq}),
              std::move(queued));
      break;
    case kReadings:
      break;
  }
}

void PolledDevice::failed(const std::string& cause, Clock::time_point now) {
  ++counters_.failures;
  Disconnect(handle_.get());
  linked_ = false;
  backing_off_ = true;
  probe_at_ = now + to_duration(backoff_.next());
  set_availability("reconnecting", cause);
}

void PolledDevice::run(const Command& command, const CommandReply& reply) {
  ++counters_.commands;
  answer(command, reply, result_payload(command.id, execute(handle_.get(), command)));
}

// The broker acknowledged the command when it gave it: said, not lost.
void PolledDevice::refuse(const Command& command, const CommandReply& reply) {
  ++counters_.rejected;
  answer(command, reply,
         rejected_payload(command.id,
                          "the gateway stopped before the command ran (nothing was sent): "
                          "send it again with a new id"));
}

void PolledDevice::answer(const Command& command, const CommandReply& reply, std::string result) {
  if (reply) {
    reply(command, result);
    return;
  }
  Message message;
  message.topic = prefix_ + "cmd/" + std::string(writes::kind_name(command.write.kind)) + "/result";
  message.payload = std::move(result);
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
  const bool online = state == "online";
  if (observer_ && online != observed_online_) {
    observed_online_ = online;
    observer_->on_availability(index_, online);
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

void PolledDevice::publish(Reading reading, const char* topic, std::string payload,
                           std::optional<QueuedReading> queued) {
  Message message;
  message.topic = prefix_ + topic;
  message.payload = std::move(payload);
  message.reading = true;
  message.device = config_.name;
  message.seq = seq_;
  message.source = this;
  message.slot = reading;
  waiting_[reading] = true;
  pushed_at_[reading] = Clock::now();
  if (!poll_counted_) outbox_.credit().add();
  outbox_.push(std::move(message), std::move(queued));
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

void Line::add(PolledDevice* device) {
  device->attach(this);
  devices_.push_back(device);
}

// The line sets `sleeping_` before it reads the devices' due times; a device
// clears its hold before it reads `sleeping_`: either the line sees the hold
// gone, or the nudge sees it asleep and takes the lock it waits under.
void Line::nudge() {
  if (!sleeping_.load()) return;
  { const std::lock_guard lock(mutex_); }
  wake_.notify_one();
}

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
  std::deque<Queued> left;
  {
    const std::lock_guard lock(mutex_);
    left.swap(commands_);
  }
  for (const auto& queued : left) queued.device->refuse(queued.command, queued.reply);
}

bool Line::submit(PolledDevice* device, Command command, CommandReply reply) {
  {
    std::unique_lock lock(mutex_);
    if (stop_) {
      lock.unlock();
      device->refuse(command, reply);
      return true;
    }
    if (!device->first_delivery(command.id)) return false;
    commands_.push_back({device, std::move(command), std::move(reply)});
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
  yield_to_the_broker_side();
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (!commands_.empty()) {
      auto queued = std::move(commands_.front());
      commands_.pop_front();
      lock.unlock();
      keep_silent_interval();
      queued.device->run(queued.command, queued.reply);
      last_request_end_ = Clock::now();
      lock.lock();
      continue;
    }
    sleeping_ = true;
    PolledDevice* next = nullptr;
    auto due = Clock::time_point::max();
    for (auto* device : devices_) {
      const auto at = device->next_due();
      if (at < due) {
        due = at;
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
      sleeping_ = false;
      continue;
    }
    sleeping_ = false;
    lock.unlock();
    keep_silent_interval();
    next->poll(now);
    last_request_end_ = Clock::now();
    lock.lock();
  }
}

}  // namespace fieldlink::gateway
