// The devices as the gateway polls them, and the lines that carry their
// requests: a TCP device is a line of its own, the devices of one serial
// line share it. A line runs one request at a time on its own thread,
// commands before polls, with the serial line's silent interval between
// two requests.
//
// While the broker side drains the outbox, a device polls a topic again
// only once its last reading of it has left the outbox (and no sooner than
// its period), and only while the readings on their way (polled and not
// yet acknowledged by the broker, all devices together) leave room in the
// broker's window: it polls what can be delivered now, and the readings
// wait in the window rather than in a queue before it. A device that
// answers slowly (its time, not the broker's, sets the pace) does not
// wait for room; its readings count from when they are made. Without a broker it
// polls on its periods, and the outbox keeps or drops what it must.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "command.h"
#include "config.h"
#include "outbox.h"
#include "reading_event.h"
#include "timing.h"

namespace fieldlink::gateway {

struct Counters {
  std::atomic<std::uint64_t> readings{0};
  std::atomic<std::uint64_t> failures{0};
  std::atomic<std::uint64_t> commands{0};
  std::atomic<std::uint64_t> duplicates{0};
  std::atomic<std::uint64_t> rejected{0};
  std::atomic<std::uint64_t> memory_failures{0};  // messages that memory failed
};

// The command ids remembered per device (in memory and in the store), so
// that a redelivered command is recognised.
inline constexpr std::size_t kRememberedIds = 1024;

struct HandleCloser {
  void operator()(FieldlinkDevice* handle) const;
};
using Handle = std::unique_ptr<FieldlinkDevice, HandleCloser>;

// Who answers a command, with its result (a JSON object): nothing given,
// the result goes to the JSON topic `cmd/NAME/result`.
using CommandReply = std::function<void(const Command&, const std::string& result)>;

class Line;

class PolledDevice final : public ReadingSource, public CreditWaiter {
 public:
  // `index` of `count` spreads the first polls over each period.
  PolledDevice(const DeviceConfig& config, const BackoffConfig& backoff, std::string prefix,
               std::size_t index, std::size_t count, Clock::time_point start, Outbox& outbox,
               Counters& counters);

  const std::string& name() const { return config_.name; }
  const std::string& prefix() const { return prefix_; }  // "fieldlink/SITE/NAME/"
  bool made() const { return handle_ != nullptr; }
  void attach(Line* line) { line_ = line; }

  // Before the line starts: who else hears of the readings and the
  // availability, and whether the JSON topics carry the readings.
  void observe(ReadingObserver* observer, bool json_readings);

  // On the line's thread only:
  Clock::time_point next_due() const;
  void poll(Clock::time_point now);  // the read that is due, or a probe
  void run(const Command& command, const CommandReply& reply);
  // Answers `rejected` a command that the gateway stopped before running.
  void refuse(const Command& command, const CommandReply& reply);
  void go_offline();  // the gateway stops

  // From any thread: the availability message that stands now, if any.
  std::optional<Message> availability() const;
  // From the broker side: a reading of the topic `slot` has left the outbox.
  void left(int slot) override;
  // From the broker side: the readings on their way left room for a poll.
  void credit_free() override;

  // Correlation ids of recent commands, guarded by the line's lock; a new
  // one is kept in the store before the command runs.
  bool first_delivery(const std::string& id);

  // Before the polls start: where the last run left off.
  void restore(std::uint64_t last_seq, const std::vector<std::string>& command_ids);

 private:
  enum Reading { kState, kWeight, kVcc, kReadings };

  // Whether `reading` is due but its last reading still waits in a
  // draining outbox (for a second at most), and when it may be polled.
  bool held(int reading, Clock::time_point now) const;
  Clock::time_point due(int reading, Clock::time_point now) const;
  void read(Reading reading, Clock::time_point now);
  bool probe();
  void failed(const std::string& cause, Clock::time_point now);
  void set_availability(const std::string& state, const std::string& cause);
  // `queued`: the Sparkplug node's row of the reading, stored with it.
  void publish_json(Reading reading, std::uint64_t seq, std::int64_t time_us, std::uint16_t word,
                    std::uint16_t state, std::optional<QueuedReading> queued);
  void publish(Reading reading, const char* topic, std::string payload,
               std::optional<QueuedReading> queued);
  bool remember(const std::string& id);  // false when it came before
  void answer(const Command& command, const CommandReply& reply, std::string result);

  DeviceConfig config_;
  std::size_t index_;
  std::string prefix_;
  ReadingObserver* observer_ = nullptr;
  bool json_readings_ = true;
  std::array<std::uint64_t, kReadings> topic_seq_{};  // per topic, from 1
  Handle handle_;
  Outbox& outbox_;
  Counters& counters_;
  std::array<std::optional<Seconds>, kReadings> periods_;
  std::array<Clock::time_point, kReadings> due_{};
  std::array<std::atomic<bool>, kReadings> waiting_{};  // its last reading is in the outbox
  // The topic is due and held only by its waiting reading: its leaving
  // wakes the line (otherwise the line sleeps on until it is due).
  mutable std::array<std::atomic<bool>, kReadings> blocked_{};
  std::array<Clock::time_point, kReadings> pushed_at_{};
  // A poll waits for room among the readings on their way; credit_free()
  // clears it and wakes the line.
  std::atomic<bool> credit_blocked_{false};
  // Its last read took long (the device, not the broker side, sets its
  // pace): its polls wait for no room, and its readings count in the
  // credit from when they are made, not from the request.
  std::atomic<bool> slow_{false};
  bool poll_counted_ = false;  // the line's thread only
  Line* line_ = nullptr;
  bool linked_ = false;  // ConnectDevice has succeeded since the last failure
  bool backing_off_ = false;
  Clock::time_point probe_at_{};
  Backoff backoff_;
  std::uint64_t seq_ = 0;
  mutable std::mutex availability_mutex_;
  std::string availability_state_;
  std::string availability_cause_;
  bool observed_online_ = false;  // what the observer heard last
  std::deque<std::string> recent_ids_;
  std::unordered_set<std::string> recent_id_set_;
};

class Line {
 public:
  // `silent_interval` for a serial line, nothing for TCP.
  explicit Line(std::optional<Seconds> silent_interval);
  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  void add(PolledDevice* device);  // before start()
  void start();
  // Ends after the request under way; the commands still queued, and any
  // that come after, are answered `rejected`, not run.
  void stop();

  // Queues a command for the device; false (and nothing queued) when the
  // same correlation id came before.
  bool submit(PolledDevice* device, Command command, CommandReply reply = {});
  std::size_t queued() const;
  // A device of the line may poll again: wakes the line if it sleeps.
  void nudge();

 private:
  void run();
  void keep_silent_interval();

  std::optional<Seconds> silent_interval_;
  Clock::time_point last_request_end_{};
  std::vector<PolledDevice*> devices_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  struct Queued {
    PolledDevice* device;
    Command command;
    CommandReply reply;
  };
  std::deque<Queued> commands_;
  bool stop_ = false;
  std::atomic<bool> sleeping_{false};  // set under `mutex_` before the line looks and waits
  std::thread thread_;
};

}  // namespace fieldlink::gateway
