// gateway_bench: what fieldlink-gateway carries, each figure beside its
// peer measured in the same run (docs/gateway.md):
//   - readings per second at a subscriber, against a bare poll loop of the
//     same devices through the library (one thread per device, no MQTT);
//   - the latency from a device's reply to a subscriber's receipt (p50,
//     p99), against the broker hop alone at the same message rate;
//   - the poll rate of the devices beside a dead one, against none dead;
//   - the gateway's resident memory after 10^5 and after 10^6 readings.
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
#include "plant.h"
#include "process_usage.h"

namespace bench = fieldlink::bench;
using namespace fieldlink::bench::gateway;

namespace {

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

struct GatewayRun {
  double rate = 0;  // readings per second at the subscriber
  double p50 = 0, p99 = 0;
  long rss_early = 0, rss_late = 0;
};

GatewayRun run_gateway(const std::string& gateway, const std::string& config, int broker,
                       double seconds, std::uint64_t memory_readings = 0) {
  Subscriber subscriber(broker, "fieldlink/bench/+/vcc");
  bench::ChildProcess process(gateway, {config});
  sleep_s(1.5);  // connections made, polls under way
  GatewayRun run;
  subscriber.measure(true);
  const auto first = subscriber.count();
  const auto start = Clock::now();
  sleep_s(seconds);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  run.rate = static_cast<double>(subscriber.count() - first) / took;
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
  bench::ChildProcess mosquitto_process("/usr/sbin/mosquitto",
                                        {"-c", write_broker_config(folder, broker, false)});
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
