// The gateway as a Sparkplug B edge node: a client of its own on the broker
// (its last will is the NDEATH of the connection's bdSeq), the NBIRTH and
// every answering device's DBIRTH after each connection and each Rebirth
// command, a DDATA for each reading and a DDEATH when a device stops
// answering, all numbered by the node's seq (0 to 255, round). DCMD writes
// go through the gateway's command path; their results come back as the
// device's `Commands/Result` metric.
//
// Readings and command results wait in the node's queue (on disk with the
// store) until the broker is known to hold them. With the JSON topics too, the queue is a
// table of the JSON store, each reading written in the transaction of its
// JSON reading (by the JSON side's writer): a reading is in both or in
// neither, and the store's seqs cover both; else the queue has a database
// of its own. Sparkplug's messages go at QoS 0, which the
// broker does not acknowledge; but a connection delivers its messages in
// order, so a QoS 1 fence published behind them on a topic of the
// gateway's own, once acknowledged, says that the broker has every
// reading sent before it on that connection. What no fence confirmed goes
// out again after the next births (readings as historical data): a host
// may see a reading or a result twice (the same `Reading/Seq`, the same
// command id), never miss one.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "command.h"
#include "config.h"
#include "mqtt_link.h"
#include "outbox.h"
#include "poller.h"
#include "reading_event.h"
#include "sparkplug_metrics.h"
#include "sparkplug_queue.h"

namespace fieldlink::gateway {

class SparkplugNode : public ReadingObserver {
 public:
  // Queues a command for a device (by its index); false when its id came before.
  using Submit = std::function<bool(std::size_t device, Command command, CommandReply reply)>;

  // `store`: the JSON side's outbox that keeps the queue in its store, or
  // nullptr for a queue of the node's own.
  SparkplugNode(const Config& config, Counters& counters, Submit submit, Outbox* store = nullptr);
  ~SparkplugNode() override;

  std::string start();  // an error text when the client cannot be made
  // At a clean stop, once the lines have stopped and before the devices go
  // offline: waits (up to `bound`) for the writer to write and send what
  // the devices read, so that a device's last readings go out before its
  // DDEATH rather than as history after the next run's births.
  void send_what_was_read(Seconds bound);
  // The NDEATH (a clean disconnection sends no last will), then up to
  // `bound` for the last messages.
  bool stop(Seconds bound);

  // What the last run left: the seq of each device to go on from (with a
  // queue of its own).
  std::map<std::string, std::uint64_t> stored_seqs() const { return stored_seqs_; }

  std::uint64_t drops() const;
  std::size_t depth() const;  // readings and results the broker is not known to hold

  std::optional<QueuedReading> on_reading(const ReadingEvent& event) override;
  void on_availability(std::size_t device, bool online) override;

 private:
  struct Device {
    sparkplug::DeviceMetrics metrics;
    sparkplug::DeviceValues values;
    bool online = false;
    bool born = false;          // its DBIRTH went out in this birth of the node
    std::uint64_t born_at = 0;  // the first reading made after that DBIRTH
  };

  // A reading or a command's result in the queue, until a fence confirmed it.
  struct Pending {
    ReadingEvent event;  // a result's device (kNodeOnly: named in it) and time
    bool saved = false;  // on the disk (or kept in memory only)
    bool sent = false;   // handed to this birth's connection
    std::string result;  // a command's result (JSON), instead of a reading
  };
  // The device of a result whose device left the configuration.
  static constexpr std::size_t kNodeOnly = static_cast<std::size_t>(-1);
  struct Fence {
    std::uint64_t epoch = 0;         // the birth it was sent in
    std::vector<std::uint64_t> ids;  // the readings sent before it
  };

  LastWill next_will();  // before each connection: the next bdSeq
  void born_again();     // after each connection and each Rebirth
  void on_message(const std::string& topic, std::string_view payload, bool retained);
  void on_fence(std::int64_t fence);                     // the broker acknowledged it
  void on_saved(const std::vector<std::uint64_t>& ids);  // in the JSON store
  void take_saved();                                     // the writer, with the lock held
  void write_queue();                                    // the writer thread
  void stop_writer();
  void on_command(std::size_t device, std::string_view payload, bool retained);
  void answer(std::size_t device, const std::string& json);
  // With the lock held:
  void send(const std::string& topic, sparkplug::Payload& payload, bool reading);
  void birth_of(std::size_t device);
  void send_ready();
  void send_reading(std::uint64_t id, Pending& pending);
  void send_waiting(std::size_t device);  // after its birth, what waited, as history
  void send_fence();
  void drop_one_reading();
  void count_unsent(const Pending& pending, int change);  // readings only
  std::size_t sent_readings() const;                      // out and not confirmed
  std::string topic(const char* type) const;
  std::string device_topic(const char* type, std::size_t device) const;

  Config config_;
  Counters& counters_;
  Submit submit_;
  std::string prefix_;  // spBv1.0/GROUP/
  std::string fence_topic_;
  Outbox outbox_;
  std::unique_ptr<SparkplugQueue> queue_;
  Outbox* store_ = nullptr;  // the JSON side's, when the queue is in its store
  // The rows written there, handed over without the node's lock (the
  // JSON side's writer never waits for the node's sending).
  std::mutex saved_mutex_;
  std::vector<std::uint64_t> saved_ids_;
  std::atomic<bool> saved_{false};
  std::map<std::string, std::uint64_t> stored_seqs_;
  std::unique_ptr<MqttLink> mqtt_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Pending> pending_;  // by id: in the order made
  // The readings not sent: of each device by kind, and all; the results.
  std::vector<std::array<std::size_t, 3>> pending_kinds_;
  std::size_t unsent_ = 0;
  std::size_t results_ = 0;         // sent or not
  std::uint64_t next_to_send_ = 0;  // the readings below it were sent or passed over
  std::uint64_t next_id_ = 1;
  std::vector<std::uint64_t> unsaved_;  // ids to write
  std::vector<std::uint64_t> removed_;  // ids to remove from the disk
  std::uint64_t queue_drops_ = 0;
  bool queue_failed_ = false;
  std::unordered_map<std::int64_t, Fence> fences_;  // in flight, by number
  std::vector<std::uint64_t> unfenced_;             // sent since the last fence
  std::int64_t next_fence_ = 1;
  std::uint64_t epoch_ = 0;
  std::chrono::steady_clock::time_point last_fence_{};
  std::condition_variable wake_writer_;
  bool stop_writer_ = false;
  bool turn_asked_ = false;             // send_what_was_read() waits for the writer
  std::uint64_t writer_turns_ = 0;      // turns the writer has ended
  std::condition_variable turn_ended_;  // after each of them
  std::thread writer_;
  std::vector<Device> devices_;
  std::unordered_map<std::string, std::size_t> by_name_;
  std::uint64_t bd_seq_ = 0;       // of the connection under way
  std::uint64_t next_bd_seq_ = 0;  // of the next one, kept in the bdSeq file
  bool bd_seq_file_failed_ = false;
  bool will_made_ = false;
  bool connected_since_will_ = false;  // the broker took the connection of bd_seq_
  bool node_born_ = false;
  std::uint64_t seq_ = 0;
};

}  // namespace fieldlink::gateway
