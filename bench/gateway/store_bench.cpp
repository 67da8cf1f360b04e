// store_bench: what the gateway's store costs and what it keeps, each figure
// beside its peer measured in the same run (docs/gateway.md):
//   - readings per second at a subscriber with the store on, against the
//     same gateway with the store off;
//   - the time from a start to the first reading published with 10^5
//     readings waiting in the store, against a start with an empty store;
//   - the store's size on disk after 10^5 and after 10^6 readings;
//   - the readings lost or repeated with another payload over a broker
//     restart, an outage, SIGKILLs in an outage and while publishing, and
//     a series of SIGKILLs at random moments under load.
// It starts mosquitto (persistent), fieldlink-sim processes and the gateway.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "CLI/CLI.hpp"
#include "fmt/format.h"
#include "outbox.h"
#include "plant.h"

namespace bench = fieldlink::bench;
namespace gw = fieldlink::gateway;
using namespace fieldlink::bench::gateway;

namespace {

std::string store_settings(const std::string& folder, bool on) {
  if (!on) return "store: {enabled: false}\n";
  std::filesystem::remove_all(folder + "/store");
  return "store: {path: " + folder + "/store}\n";
}

double throughput(const std::string& gateway, const std::string& config, int broker,
                  double seconds) {
  Subscriber subscriber(broker, "fieldlink/bench/+/vcc");
  bench::ChildProcess process(gateway, {config});
  sleep_s(1.5);  // connections made, polls under way
  const auto first = subscriber.count();
  const auto start = Clock::now();
  sleep_s(seconds);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(subscriber.count() - first) / took;
}

// Seconds from the gateway's start to its first reading at the subscriber,
// and to the `waiting` readings of the store all there.
std::pair<double, double> restart(const std::string& gateway, const std::string& config, int broker,
                                  std::uint64_t waiting) {
  std::atomic<std::uint64_t> stored_seen{0};
  Subscriber subscriber(broker, "fieldlink/bench/+/vcc", [&](std::string_view, std::string_view p) {
    if (p.find("\"raw\":4242") != std::string_view::npos) ++stored_seen;
  });
  sleep_s(0.3);
  const auto start = Clock::now();
  bench::ChildProcess process(gateway, {config});
  while (subscriber.count() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double first = std::chrono::duration<double>(Clock::now() - start).count();
  while (stored_seen < waiting && Clock::now() - start < std::chrono::seconds(60)) sleep_s(0.01);
  return {first, std::chrono::duration<double>(Clock::now() - start).count()};
}

// Readings as the gateway makes them, left in the store by a run that ended.
void fill_store(const std::string& folder, int devices, std::uint64_t count) {
  gw::StoreConfig config;
  config.path = folder + "/store";
  gw::Outbox outbox(count, std::make_unique<gw::Store>(config, "bench"));
  for (std::uint64_t n = 0; n < count; ++n) {
    gw::Message m("fieldlink/bench/d" + std::to_string(n % devices) + "/vcc", "", false, true);
    m.device = "d" + std::to_string(n % devices);
    m.seq = n / devices + 1;
    m.payload = fmt::format(R"({{"seq":{},"time_us":{},"raw":4242}})", m.seq, wall_us());
    outbox.push(std::move(m));
  }
  while (outbox.commit()) {
  }
}

std::uintmax_t store_bytes(const std::string& folder) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder + "/store", ec)) {
    total += entry.file_size(ec);
  }
  return total;
}

// Every reading the subscriber saw: per device, each seq with its payload.
class Ledger {
 public:
  void add(std::string_view topic, std::string_view payload) {
    const auto device = topic.substr(0, topic.rfind('/'));
    const auto at = payload.find("\"seq\":");
    if (at == std::string_view::npos) return;
    const auto seq = std::strtoull(payload.data() + at + 6, nullptr, 10);
    const std::lock_guard lock(mutex_);
    auto& seen = seqs_[std::string(device)];
    const auto [it, fresh] = seen.emplace(seq, std::string(payload));
    if (!fresh) (it->second == payload ? repeats_ : conflicts_)++;
  }

  struct Tally {
    std::uint64_t readings = 0, lost = 0, repeats = 0, conflicts = 0;
  };
  // Up to the highest seq of each device seen so far.
  Tally tally() {
    const std::lock_guard lock(mutex_);
    Tally t;
    for (const auto& [device, seen] : seqs_) {
      const auto last = seen.rbegin()->first;
      t.readings += seen.size();
      t.lost += last - seen.size();
    }
    t.repeats = repeats_;
    t.conflicts = conflicts_;
    return t;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::map<std::uint64_t, std::string>> seqs_;
  std::uint64_t repeats_ = 0, conflicts_ = 0;
};

void sigkill(bench::ChildProcess& process) { kill(process.pid(), SIGKILL); }

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("What the gateway's store costs and keeps, beside its peers.", "store_bench");
  std::string gateway = "build/native/bin/fieldlink-gateway";
  std::string sim = "build/native/bin/fieldlink-sim";
  std::vector<int> sizes{100, 500};
  int latency_ms = 20;
  double seconds = 3;
  std::uint64_t waiting = 100000;
  std::uint64_t size_readings = 1000000;
  int kills = 20;
  app.add_option("--gateway", gateway, "the gateway program");
  app.add_option("--sim", sim, "the simulator program");
  app.add_option("--devices", sizes, "device counts of the throughput runs")->delimiter(',');
  app.add_option("--latency-ms", latency_ms, "how late each simulated device answers");
  app.add_option("--seconds", seconds, "length of each throughput measurement (0: none)");
  app.add_option("--waiting", waiting, "readings waiting in the store at the restart (0: none)");
  app.add_option("--size-readings", size_readings, "readings of the size run (0: none)");
  app.add_option("--kills", kills, "SIGKILLs in a row under load (0: no loss runs)");
  CLI11_PARSE(app, argc, argv);

  mosquitto_lib_init();
  char folder_template[] = "/tmp/store_bench.XXXXXX";
  const std::string folder = mkdtemp(folder_template);
  const int broker = free_port();
  const std::vector<std::string> broker_args{"-c", write_broker_config(folder, broker, true)};
  auto mosquitto_process =
      std::make_unique<bench::ChildProcess>("/usr/sbin/mosquitto", broker_args);
  sleep_s(0.5);
  const Plant plant = start_plant(sim, 4, latency_ms);

  if (seconds > 0) {
    fmt::print("Devices answer {} ms after each request, polled back to back.\n\n", latency_ms);
    fmt::print("| devices | store off /s | store on /s | ratio |\n|---:|---:|---:|---:|\n");
    for (const int n : sizes) {
      const double off = throughput(
          gateway, write_config(folder, broker, plant, n, "0", 0, store_settings(folder, false)),
          broker, seconds);
      const double on = throughput(
          gateway, write_config(folder, broker, plant, n, "0", 0, store_settings(folder, true)),
          broker, seconds);
      fmt::print("| {} | {:.0f} | {:.0f} | {:.2f}x |\n", n, off, on, on / off);
      std::fflush(stdout);
    }
  }

  if (waiting > 0) {
    const auto config = [&] {
      return write_config(folder, broker, plant, 100, "0.1", 0,
                          "store: {path: " + folder + "/store}\n", static_cast<long>(waiting));
    };
    std::filesystem::remove_all(folder + "/store");
    const auto empty = restart(gateway, config(), broker, 0);
    std::filesystem::remove_all(folder + "/store");
    fill_store(folder, 100, waiting);
    const auto full = restart(gateway, config(), broker, waiting);
    fmt::print("\n| start to the first reading published | s | all waiting ones out, s |\n");
    fmt::print("|---|---:|---:|\n| empty store | {:.3f} | |\n", empty.first);
    fmt::print("| {} readings waiting | {:.3f} | {:.2f} |\n| ratio | {:.2f}x | |\n", waiting,
               full.first, full.second, full.first / empty.first);
    std::fflush(stdout);
  }

  if (size_readings > 0) {
    // 500 devices, up to 40 readings a second each (as the memory run).
    std::uintmax_t early = 0, late = 0;
    {
      Subscriber subscriber(broker, "fieldlink/bench/+/vcc");
      bench::ChildProcess process(gateway, {write_config(folder, broker, plant, 500, "0.025", 0,
                                                         store_settings(folder, true))});
      while (subscriber.count() < size_readings / 10) sleep_s(0.05);
      early = store_bytes(folder);
      while (subscriber.count() < size_readings) sleep_s(0.05);
      late = store_bytes(folder);
    }
    fmt::print("\n| the store on disk (database and log) | KiB |\n|---|---:|\n");
    fmt::print("| after {} readings | {} |\n| after {} readings | {} |\n", size_readings / 10,
               early / 1024, size_readings, late / 1024);
    std::fflush(stdout);
  }

  if (kills > 0) {
    // 20 devices, 100 readings a second each, a persistent subscriber.
    Ledger ledger;
    auto subscriber = std::make_unique<Subscriber>(
        broker, "fieldlink/bench/+/vcc",
        [&](std::string_view t, std::string_view p) { ledger.add(t, p); }, "historian");
    const auto config =
        write_config(folder, broker, plant, 20, "0.01", 0, store_settings(folder, true), 100000);
    auto process = std::make_unique<bench::ChildProcess>(gateway, std::vector{config});
    fmt::print(
        "\n| 20 devices at 100/s each | readings | lost | repeated | repeated, another payload "
        "|\n");
    fmt::print("|---|---:|---:|---:|---:|\n");
    auto row = [&](const char* what) {
      // Readings flow again (the gateway's reconnection backoff may take
      // seconds after an outage), and what was on its way arrives.
      const auto before = ledger.tally().readings;
      const auto end = Clock::now() + std::chrono::seconds(30);
      while (ledger.tally().readings < before + 500 && Clock::now() < end) sleep_s(0.05);
      sleep_s(1.5);
      const auto t = ledger.tally();
      fmt::print("| {} | {} | {} | {} | {} |\n", what, t.readings, t.lost, t.repeats, t.conflicts);
      std::fflush(stdout);
    };
    const auto restart_broker = [&](double away) {
      mosquitto_process.reset();  // SIGTERM: it saves its database
      sleep_s(away);
      mosquitto_process = std::make_unique<bench::ChildProcess>("/usr/sbin/mosquitto", broker_args);
    };
    sleep_s(2);
    row("steady");
    restart_broker(0.1);
    row("broker restart");
    restart_broker(3);  // some 6000 readings, within the buffer
    row("broker outage of 3 s");
    mosquitto_process.reset();
    sleep_s(1);
    sigkill(*process);
    process = std::make_unique<bench::ChildProcess>(gateway, std::vector{config});
    sleep_s(1);
    mosquitto_process = std::make_unique<bench::ChildProcess>("/usr/sbin/mosquitto", broker_args);
    row("gateway SIGKILL during an outage");
    sleep_s(0.5);
    sigkill(*process);
    process = std::make_unique<bench::ChildProcess>(gateway, std::vector{config});
    row("gateway SIGKILL while publishing");
    std::mt19937 random(std::random_device{}());
    std::uniform_real_distribution<double> moment(0.05, 1.0);
    for (int k = 0; k < kills; ++k) {
      sleep_s(moment(random));
      sigkill(*process);
      process = std::make_unique<bench::ChildProcess>(gateway, std::vector{config});
    }
    sleep_s(1);
    row(fmt::format("{} SIGKILLs in a row", kills).c_str());
    process.reset();
    row("after the last SIGTERM");
    subscriber.reset();
  }
  mosquitto_lib_cleanup();
  std::filesystem::remove_all(folder);
  return 0;
}
