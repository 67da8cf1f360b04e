// The gateway as a Sparkplug B edge node: a client of its own on the broker
// (its last will is the NDEATH of the connection's bdSeq), the NBIRTH and
// every answering device's DBIRTH after each connection and each Rebirth
// command, a DDATA for each reading and a DDEATH when a device stops
// answering, all numbered by the node's seq (0 to 255, round). DCMD writes
// go through the gateway's command path; their results come back as the
// device's `Commands/Result` metric.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "command.h"
#include "config.h"
#include "mqtt_link.h"
#include "outbox.h"
#include "poller.h"
#include "reading_event.h"
#include "sparkplug_metrics.h"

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

  std::uint64_t drops() const { return outbox_.drops(); }
  std::size_t depth() const { return outbox_.depth(); }

  void on_reading(const ReadingEvent& event) override;
  void on_availability(std::size_t device, bool online) override;

 private:
  struct Device {
    sparkplug::DeviceMetrics metrics;
    sparkplug::DeviceValues values;
    bool online = false;
    bool born = false;  // its DBIRTH went out in this birth of the node
  };

  LastWill next_will();  // before each connection: the next bdSeq
  void born_again();     // after each connection and each Rebirth
  void on_message(const std::string& topic, const std::string& payload);
  void on_command(std::size_t device, const std::string& payload);
  void answer(std::size_t device, const std::string& json);
  // With the lock held:
  void send(const std::string& topic, sparkplug::Payload& payload, bool reading);
  void birth_of(std::size_t device);
  std::string topic(const char* type) const;
  std::string device_topic(const char* type, std::size_t device) const;

  Config config_;
  Counters& counters_;
  Submit submit_;
  std::string prefix_;  // spBv1.0/GROUP/
  Outbox outbox_;
  std::unique_ptr<MqttLink> mqtt_;
  std::mutex mutex_;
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
