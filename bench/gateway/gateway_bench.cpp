// gateway_bench: what fieldlink-gateway carries, each figure beside its
// peer measured in the same run (docs/gateway.md):
//   - readings per second at a subscriber, against a bare poll loop of the
//     same devices through the library (one thread per device, no MQTT);
//   - the latency from a device's reply to a subscriber's receipt (p50,
//     p99), against the broker hop alone at the same message rate;
//   - the poll rate of the devices beside a dead one, against none dead;
//   - the gateway's resident memory after 10^5 and after 10^6 readings;
//   - readings per second (and bytes per message) at a subscriber in the
//     Sparkplug B encoding, against the JSON encoding of the same devices.
// It starts mosquitto, fieldlink-sim processes and the gateway itself.
#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "CLI/CLI.hpp"
#include "child_process.h"
#include "fieldlink.h"
#include "fmt/format.h"
#include "process_usage.h"

namespace bench = fieldlink::bench;
using Clock = std::chrono::steady_clock;

namespace {

std::int64_t wall_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int free_port() {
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

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// A subscriber that counts what it receives and, for messages that carry
// "time_us", how long after that instant they came.
class Subscriber {
 public:
  Subscriber(int port, const std::string& topic) {
    client_ = mosquitto_new(nullptr, true, this);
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
    bytes_.fetch_add(static_cast<std::uint64_t>(m->payloadlen), std::memory_order_relaxed);
    if (!measuring_) return;
    const std::string_view text(static_cast<const char*>(m->payload), m->payloadlen);
    const auto at = text.find("\"time_us\":");
    if (at == std::string_view::npos) return;
    const std::int64_t sent = std::strtoll(text.data() + at + 10, nullptr, 10);
    const std::lock_guard lock(mutex_);
    latencies_.push_back(static_cast<double>(now - sent) / 1000.0);
  }

  std::uint64_t count() const { return count_; }
  std::uint64_t bytes() const { return bytes_; }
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
  mosquitto* client_;
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::mutex mutex_;
  bool measuring_ = false;
  std::vector<double> latencies_;
};

struct Plant {
  std::vector<std::unique_ptr<bench::ChildProcess>> sims;
  std::vector<int> ports;
};

Plant start_plant(const std::string& sim, int count, int latency_ms) {
  Plant plant;
  for (int i = 0; i < count; ++i) {
    plant.sims.push_back(std::make_unique<bench::ChildProcess>(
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
int port_of(const Plant& plant, int i) { return plant.ports[i % plant.ports.size()]; }

// Readings per second of a bare loop: a thread per device, back to back.
double bare_loop(const Plant& plant, int devices, double seconds) {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<std::uint64_t> reads{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < devices; ++i) {
    threads.emplace_back([&, i] {
      DeviceHandle h = CreatePlcDevice("127.0.0.1", port_of(plant, i));
      ConnectDevice(h);
      while (!go) std::this_thread::yield();
      std::uint64_t n = 0;
      unsigned short word = 0;
      while (!stop) n += ReadVcc(h, &word) == 1;
      reads += n;
      Disconnect(h);
      DestroyDevice(h);
    });
  }
  sleep_s(0.5);
  go = true;
  const auto start = Clock::now();
  sleep_s(seconds);
  stop = true;
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& t : threads) t.join();
  return static_cast<double>(reads) / took;
}

// `dead_port`: one more device there (0: none).
std::string write_config(const std::string& folder, int broker, const Plant& plant, int devices,
                         const std::string& period, int dead_port = 0,
                         const std::string& encoding = "json") {
  const std::string path = folder + "/gateway.yaml";
  std::ofstream out(path);
  out << "site: bench\nencoding: " << encoding << "\n"
      << "broker: {port: " << broker << ", client_id: bench, qos: 1}\n"
      << "backoff: {initial: 0.5, max: 5}\nbuffer: 10000\ncounters_period: 1\ndevices:\n";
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

struct GatewayRun {
  double rate = 0;  // readings per second at the subscriber
  double p50 = 0, p99 = 0;
  long rss_early = 0, rss_late = 0;
  double bytes = 0;  // per message
};

GatewayRun run_gateway(const std::string& gateway, const std::string& config, int broker,
                       double seconds, std::uint64_t memory_readings = 0,
                       const std::string& topic = "fieldlink/bench/+/vcc") {
  Subscriber subscriber(broker, topic);
  bench::ChildProcess process(gateway, {config});
  sleep_s(1.5);  // connections made, polls under way
  GatewayRun run;
  subscriber.measure(true);
  const auto first = subscriber.count();
  const auto first_bytes = subscriber.bytes();
  const auto start = Clock::now();
  sleep_s(seconds);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  const auto got = subscriber.count() - first;
  run.rate = static_cast<double>(got) / took;
  run.bytes = got ? static_cast<double>(subscriber.bytes() - first_bytes) / got : 0;
  subscriber.measure(false);
  std::tie(run.p50, run.p99) = subscriber.p50_p99();
  if (memory_readings > 0) {
    const auto pid = std::to_string(process.pid());
    while (subscriber.count() < memory_readings / 10) sleep_s(0.05);
    run.rss_early = bench::process_usage(pid).rss_kib;
    while (subscriber.count() < memory_readings) sleep_s(0.05);
    run.rss_late = bench::process_usage(pid).rss_kib;
  }
  return run;
}

// The broker hop alone: a client publishes stamped messages at `rate` a
// second and the subscriber receives them.
std::pair<double, double> broker_hop(int broker, double rate, double seconds) {
  Subscriber subscriber(broker, "bench/hop");
  mosquitto* client = mosquitto_new(nullptr, true, nullptr);
  mosquitto_connect(client, "127.0.0.1", broker, 60);
  mosquitto_loop_start(client);
  sleep_s(0.3);
  subscriber.measure(true);
  const auto start = Clock::now();
  const auto gap = std::chrono::duration<double>(1.0 / rate);
  for (long i = 0; std::chrono::duration<double>(Clock::now() - start).count() < seconds; ++i) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(gap * i));
    const auto payload = fmt::format(R"({{"seq":{},"time_us":{},"raw":1200}})", i, wall_us());
    mosquitto_publish(client, nullptr, "bench/hop", static_cast<int>(payload.size()),
                      payload.data(), 1, false);
  }
  sleep_s(0.3);
  subscriber.measure(false);
  mosquitto_disconnect(client);
  mosquitto_loop_stop(client, true);
  mosquitto_destroy(client);
  return subscriber.p50_p99();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("What fieldlink-gateway carries, beside its peers.", "gateway_bench");
  std::string gateway = "build/native/bin/fieldlink-gateway";
  std::string sim = "build/native/bin/fieldlink-sim";
  std::vector<int> sizes{100, 500};
  int sims = 4;
  int latency_ms = 20;
  double seconds = 3;
  std::uint64_t memory_readings = 1000000;
  app.add_option("--gateway", gateway, "the gateway program");
  app.add_option("--sim", sim, "the simulator program");
  app.add_option("--devices", sizes, "device counts to measure")->delimiter(',');
  app.add_option("--sims", sims, "simulator processes serving the devices");
  app.add_option("--latency-ms", latency_ms, "how late each simulated device answers");
  app.add_option("--seconds", seconds, "length of each measurement");
  app.add_option("--memory-readings", memory_readings, "readings of the memory run (0: none)");
  CLI11_PARSE(app, argc, argv);

  mosquitto_lib_init();
  char folder_template[] = "/tmp/gateway_bench.XXXXXX";
  const std::string folder = mkdtemp(folder_template);
  const int broker = free_port();
  {
    std::ofstream conf(folder + "/mosquitto.conf");
    conf << "listener " << broker << " 127.0.0.1\nallow_anonymous true\nlog_dest none\n"
         << "max_queued_messages 0\nmax_queued_bytes 0\nmax_inflight_messages 0\n"
         << "user " << (getenv("USER") ? getenv("USER") : "root") << "\n";
  }
  bench::ChildProcess mosquitto_process("/usr/sbin/mosquitto", {"-c", folder + "/mosquitto.conf"});
  sleep_s(0.5);
  const Plant plant = start_plant(sim, sims, latency_ms);

  fmt::print("Devices answer {} ms after each request.\n\n", latency_ms);
  fmt::print("| devices | bare poll loop /s | gateway at the subscriber /s | ratio |\n");
  fmt::print("|---:|---:|---:|---:|\n");
  for (const int n : sizes) {
    const double bare = bare_loop(plant, n, seconds);
    const auto run =
        run_gateway(gateway, write_config(folder, broker, plant, n, "0"), broker, seconds);
    fmt::print("| {} | {:.0f} | {:.0f} | {:.2f}x |\n", n, bare, run.rate, run.rate / bare);
    std::fflush(stdout);
  }

  // Latency at an ordinary poll rate: 100 devices, 20 readings a second each.
  const auto polled =
      run_gateway(gateway, write_config(folder, broker, plant, 100, "0.05"), broker, seconds);
  const auto [hop50, hop99] = broker_hop(broker, polled.rate, seconds);
  fmt::print("\n| latency, ms | p50 | p99 |\n|---|---:|---:|\n");
  fmt::print("| device reply to subscriber (100 devices, {:.0f}/s) | {:.3f} | {:.3f} |\n",
             polled.rate, polled.p50, polled.p99);
  fmt::print("| broker hop alone, same rate | {:.3f} | {:.3f} |\n", hop50, hop99);
  fmt::print("| ratio | {:.2f}x | {:.2f}x |\n", polled.p50 / hop50, polled.p99 / hop99);
  std::fflush(stdout);

  // One more device, dead: its port refuses connections, or it takes them
  // and never answers (each probe waits out the handle's 0.5 s).
  const auto refusing = run_gateway(
      gateway, write_config(folder, broker, plant, 100, "0.05", free_port()), broker, seconds);
  bench::ChildProcess silent_sim(sim, {"--listen", "127.0.0.1:0", "--fault", "silence"});
  std::smatch m;
  const auto text = silent_sim.read_until("ready");
  std::regex_search(text, m, std::regex("TCP 127\\.0\\.0\\.1:(\\d+)"));
  const auto silent = run_gateway(
      gateway, write_config(folder, broker, plant, 100, "0.05", std::stoi(m[1])), broker, seconds);
  fmt::print("\n| 100 devices at 20/s each | readings /s | ratio |\n|---|---:|---:|\n");
  fmt::print("| none dead | {:.0f} | |\n", polled.rate);
  fmt::print("| one more device, refusing connections | {:.0f} | {:.3f}x |\n", refusing.rate,
             refusing.rate / polled.rate);
  fmt::print("| one more device, silent | {:.0f} | {:.3f}x |\n", silent.rate,
             silent.rate / polled.rate);
  std::fflush(stdout);

  // The two encodings of the same devices, back to back: JSON topics
  // against Sparkplug B DDATA (one message per reading in both).
  fmt::print("\n| devices | JSON /s | bytes | Sparkplug B /s | bytes | ratio |\n");
  fmt::print("|---:|---:|---:|---:|---:|---:|\n");
  for (const int n : sizes) {
    const auto json =
        run_gateway(gateway, write_config(folder, broker, plant, n, "0"), broker, seconds);
    const auto sparkplug =
        run_gateway(gateway, write_config(folder, broker, plant, n, "0", 0, "sparkplug"), broker,
                    seconds, 0, "spBv1.0/bench/DDATA/bench/+");
    fmt::print("| {} | {:.0f} | {:.0f} | {:.0f} | {:.0f} | {:.2f}x |\n", n, json.rate, json.bytes,
               sparkplug.rate, sparkplug.bytes, sparkplug.rate / json.rate);
    std::fflush(stdout);
  }

  if (memory_readings > 0) {
    // At a rate the broker path carries (500 devices, up to 40 readings a
    // second each), so that the outbox does not stand full throughout.
    const auto memory = run_gateway(gateway, write_config(folder, broker, plant, 500, "0.025"),
                                    broker, 1, memory_readings);
    fmt::print("\n| gateway resident memory | KiB |\n|---|---:|\n");
    fmt::print("| after {} readings | {} |\n| after {} readings | {} |\n", memory_readings / 10,
               memory.rss_early, memory_readings, memory.rss_late);
  }
  mosquitto_lib_cleanup();
  std::filesystem::remove_all(folder);
  return 0;
}
