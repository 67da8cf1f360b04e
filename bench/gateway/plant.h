// What the gateway benchmarks share: a subscriber that counts (and may tap)
// what it receives, the simulators that serve the devices and the
// gateway's configuration for them.
#pragma once

#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.h"

namespace fieldlink::bench::gateway {

using Clock = std::chrono::steady_clock;

inline std::int64_t wall_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

// mosquitto's configuration for a benchmark: no limit on queues or
// messages in flight, on disk (queues and sessions kept across its
// restarts) when `persistent`. Returns the file's path.
inline std::string write_broker_config(const std::string& folder, int port, bool persistent) {
  const std::string path = folder + "/mosquitto.conf";
  std::ofstream conf(path);
  conf << "listener " << port << " 127.0.0.1\nallow_anonymous true\nlog_dest none\n"
       << "max_queued_messages 0\nmax_queued_bytes 0\nmax_inflight_messages 0\n"
       << "user " << (getenv("USER") ? getenv("USER") : "root") << "\n";
  if (persistent) {
    conf << "persistence true\nautosave_interval 1\npersistence_location " << folder << "/\n";
  }
  return path;
}

inline void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// A subscriber that counts what it receives and, for messages that carry
// "time_us", how long after that instant they came.
class Subscriber {
 public:
  // `tap`, if given, sees every message on the client's thread.
  using Tap = std::function<void(std::string_view topic, std::string_view payload)>;
  // With a `client_id` the session is persistent: the broker keeps the
  // messages while the subscriber or the broker itself is away.
  Subscriber(int port, const std::string& topic, Tap tap = {}, const std::string& client_id = "")
      : tap_(std::move(tap)) {
    client_ =
        mosquitto_new(client_id.empty() ? nullptr : client_id.c_str(), client_id.empty(), this);
    mosquitto_reconnect_delay_set(client_, 1, 1, false);
    mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* m) {
      static_cast<Subscriber*>(self)->received(m);
    });
    mosquitto_connect(client_, "127.0.0.1", port, 60);
    mosquitto_subscribe(client_, nullptr, topic.c_str(), 1);
    mosquitto_loop_start(client_);
  }
  ~Subscriber() {
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, true);
    mosquitto_destroy(client_);
  }

  void received(const mosquitto_message* m) {
    const std::int64_t now = wall_us();
    count_.fetch_add(1, std::memory_order_relaxed);
    const std::string_view text(static_cast<const char*>(m->payload), m->payloadlen);
    if (tap_) tap_(m->topic, text);
    if (!measuring_) return;
    const auto at = text.find("\"time_us\":");
    if (at == std::string_view::npos) return;
    const std::int64_t sent = std::strtoll(text.data() + at + 10, nullptr, 10);
    const std::lock_guard lock(mutex_);
    latencies_.push_back(static_cast<double>(now - sent) / 1000.0);
  }

  std::uint64_t count() const { return count_; }
  void measure(bool on) {
    const std::lock_guard lock(mutex_);
    measuring_ = on;
    if (on) latencies_.clear();
  }
  std::pair<double, double> p50_p99() {
    const std::lock_guard lock(mutex_);
    if (latencies_.empty()) return {0, 0};
    std::sort(latencies_.begin(), latencies_.end());
    return {latencies_[latencies_.size() / 2], latencies_[latencies_.size() * 99 / 100]};
  }

 private:
  Tap tap_;
  mosquitto* client_;
  std::atomic<std::uint64_t> count_{0};
  std::mutex mutex_;
  bool measuring_ = false;
  std::vector<double> latencies_;
};

struct Plant {
  std::vector<std::unique_ptr<ChildProcess>> sims;
  std::vector<int> ports;
};

inline Plant start_plant(const std::string& sim, int count, int latency_ms) {
  Plant plant;
  for (int i = 0; i < count; ++i) {
    plant.sims.push_back(std::make_unique<ChildProcess>(
        sim, std::vector<std::string>{"--listen", "127.0.0.1:0", "--max-connections", "2000",
                                      "--latency", std::to_string(latency_ms)}));
    const auto text = plant.sims.back()->read_until("ready");
    std::smatch m;
    std::regex_search(text, m, std::regex("TCP 127\\.0\\.0\\.1:(\\d+)"));
    plant.ports.push_back(std::stoi(m[1]));
  }
  return plant;
}

// The device i of n is served by simulator i mod the simulators' count.
inline int port_of(const Plant& plant, int i) { return plant.ports[i % plant.ports.size()]; }

// `dead_port`: one more device there (0: none); `extra`: the store's
// settings (YAML lines; the default: a store in the folder).
inline std::string write_config(const std::string& folder, int broker, const Plant& plant,
                                int devices, const std::string& period, int dead_port = 0,
                                const std::string& extra = "", long buffer = 10000) {
  const std::string path = folder + "/gateway.yaml";
  std::ofstream out(path);
  out << "site: bench\nbroker: {port: " << broker << ", client_id: bench, qos: 1}\n"
      << "backoff: {initial: 0.5, max: 5}\nbuffer: " << buffer << "\ncounters_period: 1\n"
      << (extra.empty() ? "store: {path: " + folder + "/store}\n" : extra) << "devices:\n";
  for (int i = 0; i < devices; ++i) {
    out << "  - {name: d" << i << ", plc: {address: 127.0.0.1, port: " << port_of(plant, i)
        << "}, poll: {vcc: " << period << "}}\n";
  }
  if (dead_port != 0) {
    out << "  - {name: dead, plc: {address: 127.0.0.1, port: " << dead_port
        << "}, poll: {vcc: " << period << "}}\n";
  }
  return path;
}

}  // namespace fieldlink::bench::gateway
