// The devices as the gateway polls them, and the lines that carry their
// requests: a TCP device is a line of its own, the devices of one serial
// line share it. A line runs one request at a time on its own thread,
// commands before polls, with the serial line's silent interval between
// two requests.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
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

class PolledDevice {
 public:
  // `index` of `count` spreads the first polls over each period.
  PolledDevice(const DeviceConfig& config, const BackoffConfig& backoff, std::string prefix,
               std::size_t index, std::size_t count, Clock::time_point start, Outbox& outbox,
               Counters& counters);

  const std::string& name() const { return config_.name; }
  const std::string& prefix() const { return prefix_; }  // "fieldlink/SITE/NAME/"
  bool made() const { return handle_ != nullptr; }

  // On the line's thread only:
  Clock::time_point next_due() const;
  void poll(Clock::time_point now);  // the read that is due, or a probe
  void run(const Command& command);
  void go_offline();  // the gateway stops

  // From any thread: the availability message that stands now, if any.
  std::optional<Message> availability() const;

  // Correlation ids of recent commands, guarded by the line's lock; a new
  // one is kept in the store before the command runs.
  bool first_delivery(const std::string& id);

  // Before the polls start: where the last run left off.
  void restore(std::uint64_t last_seq, const std::vector<std::string>& command_ids);

 private:
  enum Reading { kState, kWeight, kVcc, kReadings };

  void read(Reading reading, Clock::time_point now);
  bool probe();
  void failed(const std::string& cause, Clock::time_point now);
  void set_availability(const std::string& state, const std::string& cause);
  void publish(const char* topic, std::string payload);
  bool remember(const std::string& id);  // false when it came before

  DeviceConfig config_;
  std::string prefix_;
  Handle handle_;
  Outbox& outbox_;
  Counters& counters_;
  std::array<std::optional<Seconds>, kReadings> periods_;
  std::array<Clock::time_point, kReadings> due_{};
  bool linked_ = false;  // ConnectDevice has succeeded since the last failure
  bool backing_off_ = false;
  Clock::time_point probe_at_{};
  Backoff backoff_;
  std::uint64_t seq_ = 0;
  mutable std::mutex availability_mutex_;
  std::string availability_state_;
  std::string availability_cause_;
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
  void stop();  // ends after the request under way

  // Queues a command for the device; false (and nothing queued) when the
  // same correlation id came before.
  bool submit(PolledDevice* device, Command command);
  std::size_t queued() const;

 private:
  void run();
  void keep_silent_interval();

  std::optional<Seconds> silent_interval_;
  Clock::time_point last_request_end_{};
  std::vector<PolledDevice*> devices_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<PolledDevice*, Command>> commands_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace fieldlink::gateway
