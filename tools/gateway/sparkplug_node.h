// The gateway as a Sparkplug B edge node: a client of its own on the broker
// (its last will is the NDEATH of the connection's bdSeq), the NBIRTH and
// every answering device's DBIRTH after each connection and each Rebirth
// command, a DDATA for each reading and a DDEATH when a device stops
// answering, all numbered by the node's seq (0 to 255, round). DCMD writes
// go through the gateway's command path; their results come back as the
// device's `Commands/Result` metric.
//
// Readings wait in the node's queue (on disk with the store) until the
// broker is known to hold them. Sparkplug's messages go at QoS 0, which the
// broker does not acknowledge; but a connection delivers its messages in
// order, so a QoS 1 fence published behind them on a topic of the
// gateway's own, once acknowledged, says that the broker has every
// reading sent before it on that connection. What no fence confirmed goes
// out again after the next births, as historical data: a host may see a
// reading twice (the same `Reading/Seq`), never miss one.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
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

  SparkplugNode(const Config& config, Counters& counters, Submit submit);
  ~SparkplugNode() override;

  std::string start();  // an error text when the client cannot be made
  // The NDEATH (a clean disconnection sends no last will), then up to
  // `bound` for the last messages.
  bool stop(Seconds bound);

  // What the last run left: the seq of each device to go on from.
  std::map<std::string, std::uint64_t> stored_seqs() const { return stored_seqs_; }
  // Before start(): the readings left above these seqs (of their devices) are forgotten.
  void forget_above(const std::map<std::string, std::uint64_t>& seqs);

  std::uint64_t drops() const;
  std::size_t depth() const;  // readings the broker is not known to hold

  void on_reading(const ReadingEvent& event) override;
  void on_availability(std::size_t device, bool online) override;

 private:
  struct Device {
    sparkplug::DeviceMetrics metrics;
    sparkplug::DeviceValues values;
    bool online = false;
    bool born = false;          // its DBIRTH went out in this birth of the node
    std::uint64_t born_at = 0;  // the first reading made after that DBIRTH
  };

  // A reading in the queue, until a fence confirmed it.
  struct Pending {
    ReadingEvent event;
    bool saved = false;  // on the disk (or kept in memory only)
    bool sent = false;   // handed to this birth's connection
  };
  struct Fence {
    std::uint64_t epoch = 0;         // the birth it was sent in
    std::vector<std::uint64_t> ids;  // the readings sent before it
  };

  LastWill next_will();  // before each connection: the next bdSeq
  void born_again();     // after each connection and each Rebirth
  void on_message(const std::string& topic, const std::string& payload);
  void on_fence(std::int64_t fence);  // the broker acknowledged it
  void write_queue();                 // the writer thread
  void stop_writer();
  void on_command(std::size_t device, const std::string& payload);
  void answer(std::size_t device, const std::string& json);
  // With the lock held:
  void send(const std::string& topic, sparkplug::Payload& payload, bool reading);
  void birth_of(std::size_t device);
  void send_ready();
  void send_reading(std::uint64_t id, Pending& pending);
  void send_waiting(std::size_t device);  // after its birth, what waited, as history
  void send_fence();
  void drop_one_reading();
  void count_unsent(const ReadingEvent& event, int change);
  std::string topic(const char* type) const;
  std::string device_topic(const char* type, std::size_t device) const;

  Config config_;
  Counters& counters_;
  Submit submit_;
  std::string prefix_;  // spBv1.0/GROUP/
  std::string fence_topic_;
  Outbox outbox_;
  std::unique_ptr<SparkplugQueue> queue_;
  std::map<std::string, std::uint64_t> stored_seqs_;
  std::unique_ptr<MqttLink> mqtt_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Pending> pending_;  // by id: in the order made
  // The readings not sent: of each device by kind, and all.
  std::vector<std::array<std::size_t, 3>> pending_kinds_;
  std::size_t unsent_ = 0;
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
