// gateway_bench: what fieldlink-gateway carries, each figure beside its
// peer measured in the same run (docs/gateway.md):
//   - (peers) readings per second at one subscriber, their latency and the
//     CPU per reading, beside the Node script peer (node_peer.js) and the
//     broker limit (one libmosquitto publisher, a window of 1,000), taking
//     turns through the same broker, unpinned and each alone on one core;
//   - readings per second at a subscriber, against a bare poll loop of the
//     same devices through the library (one thread per device, no MQTT);
//   - the latency from a device's reply to a subscriber's receipt (p50,
//     p99), against the broker hop alone at the same message rate;
//   - the poll rate of the devices beside a dead one, against none dead;
//   - the gateway's resident memory after 10^5 and after 10^6 readings
//     (1000 devices at 20 readings a second each).
// It starts mosquitto, fieldlink-sim processes and the gateway itself.
#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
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
                       double seconds, std::uint64_t memory_readings = 0,
                       const std::string& topic = "fieldlink/bench/+/vcc") {
  Subscriber subscriber(broker, topic);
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

constexpr int kLimitWindow = 1000;  // the broker limit's messages in flight

// CPU seconds (user and system, every thread) a process has used so far.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// The broker limit: one libmosquitto client publishing stamped QoS 1
// messages as fast as the broker acknowledges them, a window of 1,000 in
// flight. Runs as a process of its own (gateway_bench --publish-limit PORT),
// so that it is placed and measured as the others are.
int publish_limit(int port, int topics) {
  struct Window {
    std::mutex mutex;
    std::condition_variable freed;
    int in_flight = 0;
  } window;
  mosquitto* client = mosquitto_new(nullptr, true, &window);
  mosquitto_max_inflight_messages_set(client, kLimitWindow);
  mosquitto_publish_callback_set(client, [](mosquitto*, void* self, int) {
    auto* w = static_cast<Window*>(self);
    {
      const std::lock_guard lock(w->mutex);
      --w->in_flight;
    }
    w->freed.notify_one();
  });
  if (mosquitto_connect(client, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) return 1;
  mosquitto_loop_start(client);
  std::vector<std::string> names;
  for (int i = 0; i < topics; ++i) names.push_back(fmt::format("bench/limit/d{}/vcc", i));
  fmt::print("ready\n");
  std::fflush(stdout);
  for (std::uint64_t seq = 0;; ++seq) {
    {
      std::unique_lock lock(window.mutex);
      window.freed.wait(lock, [&] { return window.in_flight < kLimitWindow; });
      ++window.in_flight;
    }
    const auto payload = fmt::format(R"({{"seq":{},"time_us":{},"raw":1200}})", seq, wall_us());
    mosquitto_publish(client, nullptr, names[seq % names.size()].c_str(),
                      static_cast<int>(payload.size()), payload.data(), 1, false);
  }
}

struct Figures {
  double rate = 0;  // readings per second at the subscriber
  double p50 = 0, p99 = 0;
  double cpu_us = 0;  // CPU of the publishing process per delivered reading
  double load = 0;    // the machine's load average at the end
};

// Measures the process `pid` (already publishing, or about to) through the
// subscriber: the messages on topics that start with `prefix`.
Figures measure(Subscriber& subscriber, const std::string& prefix, pid_t pid, double seconds) {
  subscriber.count_only(prefix);
  sleep_s(1.0);  // connections made, polls under way
  Figures f;
  subscriber.measure(true);
  const auto first = subscriber.count();
  const double cpu_first = cpu_seconds(pid);
  const auto start = Clock::now();
  sleep_s(seconds);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  const auto delivered = subscriber.count() - first;
  const double cpu = cpu_seconds(pid) - cpu_first;
  subscriber.measure(false);
  f.rate = static_cast<double>(delivered) / took;
  f.cpu_us = delivered > 0 ? cpu * 1e6 / static_cast<double>(delivered) : 0;
  std::tie(f.p50, f.p99) = subscriber.p50_p99();
  f.load = load_average();
  return f;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Scenario {
  std::string title;
  const Plant* plant;
  int devices;
  std::string period;  // seconds between two polls of a device, "0": back to back
  bool with_limit;
};

struct Contender {
  std::string name;
  std::string prefix;  // of its topics
  std::string ready;   // what it prints once it runs
  std::function<std::pair<std::string, std::vector<std::string>>()> command;
};

// `core` empty: unpinned; else the contender alone runs on that core.
std::unique_ptr<bench::ChildProcess> spawn(const std::string& core,
                                           std::pair<std::string, std::vector<std::string>> c) {
  if (core.empty()) return std::make_unique<bench::ChildProcess>(c.first, c.second);
  std::vector<std::string> args{"-c", core, c.first};
  args.insert(args.end(), c.second.begin(), c.second.end());
  return std::make_unique<bench::ChildProcess>("/usr/bin/taskset", args);
}

// The contenders one after another, in an order turned by one each
// repetition, all through the same broker to the same subscriber.
void side_by_side(const Scenario& scenario, const std::vector<Contender>& contenders,
                  const std::string& core, int reps, double seconds, Subscriber& subscriber) {
  std::map<std::string, std::vector<Figures>> runs;
  for (int rep = 0; rep < reps; ++rep) {
    for (std::size_t k = 0; k < contenders.size(); ++k) {
      const auto& c = contenders[(k + static_cast<std::size_t>(rep)) % contenders.size()];
      Figures f;
      {
        auto process = spawn(core, c.command());
        process->read_until(c.ready);
        f = measure(subscriber, c.prefix, process->pid(), seconds);
      }
      subscriber.wait_quiet();
      runs[c.name].push_back(f);
      fmt::print(stderr, "  {} {} rep {}: {:.0f}/s p50 {:.3f} p99 {:.3f} ms {:.1f} us/reading\n",
                 scenario.title, c.name, rep, f.rate, f.p50, f.p99, f.cpu_us);
    }
  }
  auto med = [&](const std::string& name, double Figures::*field) {
    std::vector<double> v;
    for (const auto& f : runs[name]) v.push_back(f.*field);
    return median(v);
  };
  const double node = med(contenders[0].name, &Figures::rate);
  const double limit = scenario.with_limit ? med("broker limit", &Figures::rate) : 0;
  fmt::print("\n{}, {}; medians of {} interleaved runs of {} s:\n\n", scenario.title,
             core.empty() ? "unpinned" : "the contender alone on core " + core, reps, seconds);
  fmt::print(
      "| | readings/s (range) | vs Node peer |{} p50 ms | p99 ms | CPU us/reading | load |\n",
      scenario.with_limit ? " vs broker limit |" : "");
  fmt::print("|---|---:|---:|{}---:|---:|---:|---:|\n", scenario.with_limit ? "---:|" : "");
  for (const auto& c : contenders) {
    double lo = 1e18, hi = 0;
    for (const auto& f : runs[c.name]) lo = std::min(lo, f.rate), hi = std::max(hi, f.rate);
    const double rate = med(c.name, &Figures::rate);
    fmt::print("| {} | {:.0f} ({:.0f}-{:.0f}) | {:.2f}x |{} {:.3f} | {:.3f} | {:.1f} | {:.0f} |\n",
               c.name, rate, lo, hi, node > 0 ? rate / node : 0,
               scenario.with_limit ? fmt::format(" {:.2f}x |", limit > 0 ? rate / limit : 0) : "",
               med(c.name, &Figures::p50), med(c.name, &Figures::p99),
               med(c.name, &Figures::cpu_us), med(c.name, &Figures::load));
  }
  std::fflush(stdout);
}

}  // namespace

int run(int argc, char** argv) {
  CLI::App app("What fieldlink-gateway carries, beside its peers.", "gateway_bench");
  std::string gateway = "build/native/bin/fieldlink-gateway";
  std::string sim = "build/native/bin/fieldlink-sim";
  std::vector<int> sizes{100, 500};
  int sims = 4;
  int latency_ms = 20;
  double seconds = 3;
  std::uint64_t memory_readings = 1000000;
  std::string baseline;
  app.add_option("--gateway", gateway, "the gateway program");
  app.add_option("--baseline", baseline,
                 "another build of the gateway, measured in the same turns (peers part)");
  app.add_option("--sim", sim, "the simulator program");
  app.add_option("--devices", sizes, "device counts to measure")->delimiter(',');
  app.add_option("--sims", sims, "simulator processes serving the devices");
  app.add_option("--latency-ms", latency_ms, "how late each simulated device answers");
  app.add_option("--seconds", seconds, "length of each measurement");
  app.add_option("--memory-readings", memory_readings, "readings of the memory run (0: none)");
  std::vector<std::string> parts{"peers", "latency", "dead", "encodings", "memory"};
  std::string node_peer = "bench/gateway/node_peer.js";
  std::string node_modules = "build/node-peer/node_modules";
  std::string core = "3";
  int reps = 3;
  int limit_port = 0;
  int in_flight = 0;
  std::vector<int> chosen{1, 2, 3};
  app.add_option("--parts", parts, "what to measure: peers, latency, dead, encodings, memory")
      ->delimiter(',');
  app.add_option("--node-peer", node_peer, "the Node script peer");
  app.add_option("--node-modules", node_modules, "where npm installed modbus-serial and mqtt");
  app.add_option("--core", core, "the core of the one-core placement");
  app.add_option("--reps", reps, "interleaved repetitions of each side-by-side figure");
  app.add_option("--in-flight", in_flight, "the gateway's broker.in_flight (0: its default)");
  app.add_option("--scenarios", chosen, "side-by-side scenarios to run (1, 2, 3)")->delimiter(',');
  app.add_option("--publish-limit", limit_port, "(inside) be the broker-limit publisher");
  CLI11_PARSE(app, argc, argv);
  auto wanted = [&](const std::string& part) {
    return std::find(parts.begin(), parts.end(), part) != parts.end();
  };
  if (limit_port != 0) {
    mosquitto_lib_init();
    return publish_limit(limit_port, 100);
  }

  if (wanted("peers") && !std::filesystem::is_directory(node_modules)) {
    fmt::print(stderr,
               "gateway_bench: no Node packages in {} (npm install --prefix build/node-peer "
               "modbus-serial mqtt)\n",
               node_modules);
    return 1;
  }
  mosquitto_lib_init();
  char folder_template[] = "/tmp/gateway_bench.XXXXXX";
  const std::string folder = mkdtemp(folder_template);
  // Declared before the broker and the plant, so removed after they stop.
  const std::unique_ptr<const std::string, void (*)(const std::string*)> scratch(
      &folder, [](const std::string* f) {
        std::error_code ignored;
        std::filesystem::remove_all(*f, ignored);
      });
  const int broker = free_port();
  bench::ChildProcess mosquitto_process("/usr/sbin/mosquitto",
                                        {"-c", write_broker_config(folder, broker, false)});
  sleep_s(0.5);
  const Plant plant = start_plant(sim, sims, latency_ms);

  if (wanted("peers")) {
    const Plant prompt = start_plant(sim, sims, 0);
    const Plant late = start_plant(sim, sims, 20);
    setenv("NODE_PATH", std::filesystem::absolute(node_modules).c_str(), 1);
    Subscriber subscriber(broker, "fieldlink/+/+/vcc bench/limit/+/vcc");
    const std::string self = std::filesystem::canonical("/proc/self/exe");
    const std::vector<Scenario> scenarios{
        {"100 devices answering at once, polled back to back", &prompt, 100, "0", true},
        {"100 devices answering after 20 ms, 20 readings/s each", &late, 100, "0.05", false},
        {"1000 devices answering after 20 ms, 20 readings/s each", &late, 1000, "0.05", false}};
    for (const int number : chosen) {
      if (number < 1 || number > static_cast<int>(scenarios.size())) continue;
      const auto& scenario = scenarios[static_cast<std::size_t>(number - 1)];
      std::vector<Contender> contenders{
          {"Node peer", "fieldlink/peer/", "ready",
           [&] {
             std::vector<std::string> args{node_peer, std::to_string(broker), "peer",
                                           std::to_string(std::stod(scenario.period) * 1000)};
             for (int i = 0; i < scenario.devices; ++i)
               args.push_back(fmt::format("127.0.0.1:{}", port_of(*scenario.plant, i)));
             return std::pair{std::string("/usr/bin/node"), args};
           }},
          {"fieldlink-gateway", "fieldlink/bench/", "devices on", [&] {
             for (const char* file : {"/store", "/store-wal", "/store-shm"}) {
               std::filesystem::remove_all(folder + file);  // a fresh store each run
             }
             return std::pair{gateway, std::vector<std::string>{write_config(
                                           folder, broker, *scenario.plant, scenario.devices,
                                           scenario.period, 0, "", 10000, in_flight)}};
           }}};
      if (!baseline.empty()) {
        auto other = contenders.back();
        other.name = "baseline gateway";
        other.command = [&, command = other.command] {
          auto c = command();
          c.first = baseline;
          return c;
        };
        contenders.push_back(std::move(other));
      }
      if (scenario.with_limit) {
        contenders.push_back(
            {"broker limit", "bench/limit/", "ready", [&] {
               return std::pair{
                   self, std::vector<std::string>{"--publish-limit", std::to_string(broker)}};
             }});
      }
      for (const auto& placement : {std::string(), core}) {
        side_by_side(scenario, contenders, placement, reps, seconds, subscriber);
      }
    }
  }

  if (wanted("latency")) {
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
  }

  if (wanted("dead")) {
    const auto polled =
        run_gateway(gateway, write_config(folder, broker, plant, 100, "0.05"), broker, seconds);
    // One more device, dead: its port refuses connections, or it takes them
    // and never answers (each probe waits out the handle's 0.5 s).
    const auto refusing = run_gateway(
        gateway, write_config(folder, broker, plant, 100, "0.05", free_port()), broker, seconds);
    bench::ChildProcess silent_sim(sim, {"--listen", "127.0.0.1:0", "--fault", "silence"});
    std::smatch m;
    const auto text = silent_sim.read_until("ready");
    std::regex_search(text, m, std::regex("TCP 127\\.0\\.0\\.1:(\\d+)"));
    const auto silent =
        run_gateway(gateway, write_config(folder, broker, plant, 100, "0.05", std::stoi(m[1])),
                    broker, seconds);
    fmt::print("\n| 100 devices at 20/s each | readings /s | ratio |\n|---|---:|---:|\n");
    fmt::print("| none dead | {:.0f} | |\n", polled.rate);
    fmt::print("| one more device, refusing connections | {:.0f} | {:.3f}x |\n", refusing.rate,
               refusing.rate / polled.rate);
    fmt::print("| one more device, silent | {:.0f} | {:.3f}x |\n", silent.rate,
               silent.rate / polled.rate);
    std::fflush(stdout);
  }

  if (wanted("encodings")) {
    // The two encodings of the same devices, back to back: the JSON topics
    // against Sparkplug B DDATA (one message per reading in both), each
    // through its store (the JSON topics' store, the Sparkplug queue with
    // its fences), fresh for each run; and the JSON topics again with both
    // encodings at once (the Sparkplug queue in the JSON store, written in
    // the JSON readings' transactions).
    fmt::print(
        "\n| devices | JSON /s | Sparkplug B /s | ratio | JSON with both /s | ratio |\n"
        "|---:|---:|---:|---:|---:|---:|\n");
    for (const int n : sizes) {
      std::filesystem::remove_all(folder + "/store");
      const auto json =
          run_gateway(gateway, write_config(folder, broker, plant, n, "0"), broker, seconds);
      std::filesystem::remove_all(folder + "/store");
      const auto sparkplug =
          run_gateway(gateway,
                      write_config(folder, broker, plant, n, "0", 0,
                                   "encoding: sparkplug\nstore: {path: " + folder + "/store}\n"),
                      broker, seconds, 0, "spBv1.0/bench/DDATA/bench/+");
      std::filesystem::remove_all(folder + "/store");
      const auto both =
          run_gateway(gateway,
                      write_config(folder, broker, plant, n, "0", 0,
                                   "encoding: both\nstore: {path: " + folder + "/store}\n"),
                      broker, seconds);
      fmt::print("| {} | {:.0f} | {:.0f} | {:.2f}x | {:.0f} | {:.2f}x |\n", n, json.rate,
                 sparkplug.rate, sparkplug.rate / json.rate, both.rate, both.rate / json.rate);
      std::fflush(stdout);
    }
  }

  if (wanted("memory") && memory_readings > 0) {
    // 1000 devices at 20 readings a second each.
    const auto memory = run_gateway(gateway, write_config(folder, broker, plant, 1000, "0.05"),
                                    broker, 1, memory_readings);
    fmt::print("\n| gateway resident memory | KiB |\n|---|---:|\n");
    fmt::print("| after {} readings | {} |\n| after {} readings | {} |\n", memory_readings / 10,
               memory.rss_early, memory_readings, memory.rss_late);
  }
  mosquitto_lib_cleanup();
  std::filesystem::remove_all(folder);
  return 0;
}

int main(int argc, char** argv) {
  // Caught here, so that the broker, the simulators and the peers started
  // on the way are stopped by their destructors, not left running.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    fmt::print(stderr, "gateway_bench: {}\n", e.what());
    return 1;
  }
}
