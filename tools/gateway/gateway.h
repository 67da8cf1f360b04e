// The gateway: the devices on their lines, the outbox and the broker link,
// and the messages about the gateway itself (its status, its counters).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config.h"
#include "mqtt_link.h"
#include "outbox.h"
#include "poller.h"

namespace fieldlink::gateway {

class Gateway {
 public:
  explicit Gateway(Config config);
  ~Gateway();

  std::string start();  // an error text when the gateway cannot run
  void publish_counters();
  // Stops polling, publishes "offline" for the devices and the gateway and
  // waits up to the configured bound for the last messages to go out.
  bool stop();

 private:
  void on_message(const std::string& topic, std::string_view payload, bool retained);
  void take_command(const std::string& topic, std::string_view payload, bool retained);
  void on_connected();
  std::string status_topic() const;
  Message status(bool online);  // with the store's problem, if it has one
  Message counters();

  Config config_;
  std::string site_prefix_;  // "fieldlink/SITE/"
  Counters counters_;
  Outbox outbox_;
  std::vector<std::unique_ptr<PolledDevice>> devices_;
  std::unordered_map<std::string, std::pair<PolledDevice*, Line*>> by_name_;
  std::vector<std::unique_ptr<Line>> lines_;
  std::unique_ptr<MqttLink> mqtt_;
  std::mutex status_mutex_;
  std::string announced_problem_;      // the store's problem in the last status
  std::atomic<bool> stopping_{false};  // "offline" is the gateway's own word now
};

}  // namespace fieldlink::gateway
