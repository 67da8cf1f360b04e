// sim_load: what the simulator's TCP device serves on this machine, side by
// side in one run with libmodbus's own two ways to serve many clients: one
// thread per connection (bench/modbus_server.c) and one thread over select()
// (bench/modbus_select_server.c). Every peer is started with the allocation
// counter preloaded (bench/alloc_count.c), so that each figure comes with
// the peer's processor time and heap allocations per request. Measured:
//   - requests per second over kept connections (1, 8 and 64 clients, each
//     its own connection and thread; the usual reads of a host);
//   - one client's requests per second beside many idle connections;
//   - connections per second (connect, one read, close);
//   - the simulator's memory, descriptors and allocations over a long run
//     of requests (10^6 by default);
//   - the start-up time and memory of a simulator of 1000 devices.
//
//   sim_load build/native/bin/fieldlink-sim [--seconds S] [--rounds R] [--requests N]
//            [--sim-threads N] [--connections N...] [--rates-only] [--baseline OTHER-SIM]
//            [--without-select]
//
// --baseline adds another build of the simulator to the rate rounds, so
// that a change is measured against the program before it under the same
// load.
#include <arpa/inet.h>
#include <fmt/core.h>
#include <modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "CLI/CLI.hpp"
#include "child_process.h"
#include "numbers.h"
#include "process_usage.h"
#include "program.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct ModbusFree {
  void operator()(modbus_t* ctx) const {
    modbus_close(ctx);
    modbus_free(ctx);
  }
};
using Client = std::unique_ptr<modbus_t, ModbusFree>;

Client client(int port) {
  Client c(modbus_new_tcp("127.0.0.1", port));
  modbus_set_slave(c.get(), 1);
  modbus_set_response_timeout(c.get(), 5, 0);
  return c;
}

std::string beside(const char* argv0, const char* name) {
  const std::string self = argv0;
  const auto slash = self.rfind('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/" + name;
}

// A peer under measure: a server process started with the allocation
// counter, its port, its processor time and its allocations so far.
class Peer {
 public:
  Peer(std::string name, const std::string& program, std::vector<std::string> args,
       const std::string& counter, const std::regex& port_pattern, const char* marker)
      : name_(std::move(name)),
        count_file_(fs::temp_directory_path() /
                    ("sim_load." + std::to_string(getpid()) + "." + name_)) {
    setenv("LD_PRELOAD", counter.c_str(), 1);
    setenv("BENCH_ALLOC_COUNT_FILE", count_file_.c_str(), 1);
    process_ = std::make_unique<fieldlink::bench::ChildProcess>(program, std::move(args));
    unsetenv("LD_PRELOAD");
    unsetenv("BENCH_ALLOC_COUNT_FILE");
    const std::string text = process_->read_until(marker);
    std::smatch m;
    if (!std::regex_search(text, m, port_pattern))
      throw std::runtime_error(name_ + ": no port in " + text);
    port_ = std::stoi(m[1]);
  }
  ~Peer() {
    process_.reset();
    fs::remove(count_file_);
  }

  const std::string& name() const { return name_; }
  int port() const { return port_; }
  pid_t pid() const { return process_->pid(); }

  // Processor time (user and system) so far, in seconds.
  double cpu_seconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stoll(field);
    }
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

  // Context switches of each of its threads so far, voluntary (it waited)
  // and not (the scheduler took its core), by thread id.
  std::map<std::string, std::pair<long, long>> switches() const {
    std::map<std::string, std::pair<long, long>> by_thread;
    std::error_code ec;
    const fs::path tasks = "/proc/" + std::to_string(pid()) + "/task";
    for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
      std::ifstream status(it->path() / "status");
      std::string line;
      auto& counts = by_thread[it->path().filename().string()];
      while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
          counts.first = std::stol(line.substr(24));
        if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
          counts.second = std::stol(line.substr(27));
      }
    }
    return by_thread;
  }

  // Heap allocations so far, as the counter in the peer tells on SIGUSR2.
  long allocations() const {
    fs::remove(count_file_);
    kill(pid(), SIGUSR2);
    for (int i = 0; i < 500; ++i) {
      // The handler writes the whole line at once, newline last.
      std::ifstream in(count_file_);
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      if (!text.empty() && text.back() == '\n') return std::stol(text);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
  }

 private:
  std::string name_;
  fs::path count_file_;
  std::unique_ptr<fieldlink::bench::ChildProcess> process_;
  int port_ = 0;
};

struct Figures {
  double rate = 0;         // requests per second
  double cpu_us = 0;       // the peer's processor time per request, microseconds
  double allocations = 0;  // the peer's heap allocations per request
  double waits = 0;        // the peer's voluntary context switches per request
  double preempted = 0;    // and the others (its threads lost their core)
  std::string load;        // the load average when the figure was taken
  long failed = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The machine's load averages over 1, 5 and 15 minutes, as uptime gives them.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// `clients` clients, each on its own connection and thread, for `seconds`;
// the peer's processor time and allocations are read between two barriers,
// after every client has connected and warmed up and before any closes.
Figures requests(const Peer& peer, int clients, double seconds) {
  std::atomic<long> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::barrier sync(clients + 1);
  std::vector<std::thread> pool;
  for (int t = 0; t < clients; ++t) {
    pool.emplace_back([&] {
      Client c = client(peer.port());
      const bool connected = modbus_connect(c.get()) == 0;
      uint16_t words[13];
      long mine = 0;
      // The host's usual reads: the state block, the weight, the data run.
      const auto one = [&](long i) {
        const int address = static_cast<int>(i % 3);
        const int count = address == 2 ? 13 : (address == 0 ? 3 : 1);
        return modbus_read_registers(c.get(), address, count, words) == count;
      };
      for (long i = 0; connected && i < 200; ++i) one(i);  // warm-up
      sync.arrive_and_wait();
      while (connected && !stop.load(std::memory_order_relaxed)) {
        if (!one(mine++)) ++failed;
      }
      if (!connected) ++failed;
      done += mine;
      sync.arrive_and_wait();
    });
  }
  sync.arrive_and_wait();
  const double cpu0 = peer.cpu_seconds();
  const auto switches0 = peer.switches();
  const long alloc0 = peer.allocations();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  sync.arrive_and_wait();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu1 = peer.cpu_seconds();
  const auto switches1 = peer.switches();
  const long alloc1 = peer.allocations();
  for (auto& t : pool) t.join();
  Figures f;
  const double n = static_cast<double>(done.load());
  f.rate = n / elapsed;
  f.cpu_us = n > 0 ? (cpu1 - cpu0) * 1e6 / n : 0;
  f.allocations = n > 0 ? static_cast<double>(alloc1 - alloc0) / n : 0;
  // Over the threads that lived through the whole measurement (those of
  // the thread-per-connection server come and go with their connections).
  long waits = 0, preempted = 0;
  for (const auto& [thread, counts] : switches1) {
    const auto before = switches0.find(thread);
    if (before == switches0.end()) continue;
    waits += counts.first - before->second.first;
    preempted += counts.second - before->second.second;
  }
  f.waits = n > 0 ? static_cast<double>(waits) / n : 0;
  f.preempted = n > 0 ? static_cast<double>(preempted) / n : 0;
  f.load = load_average();
  f.failed = failed;
  return f;
}

// One client's rate beside `idle` connections that send nothing (plain
// sockets, opened after the client's own: libmodbus's client waits with
// select(), which takes only low descriptors).
double beside_idle(const Peer& peer, int idle, double seconds, long& failed) {
  Client c = client(peer.port());
  if (modbus_connect(c.get()) != 0) ++failed;
  std::vector<int> quiet;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(peer.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < idle; ++i) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0 || connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ++failed;
    quiet.push_back(s);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all taken by the server
  uint16_t word;
  long n = 0;
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    if (modbus_read_registers(c.get(), 1, 1, &word) != 1) ++failed;
    ++n;
  }
  const double rate =
      static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - start).count();
  for (int s : quiet) close(s);
  return rate;
}

double connections(const Peer& peer, int threads, double seconds, long& failed_out) {
  std::atomic<long> done{0}, failed{0};
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      uint16_t word;
      while (Clock::now() < end) {
        Client c = client(peer.port());
        if (modbus_connect(c.get()) != 0 || modbus_read_registers(c.get(), 1, 1, &word) != 1) {
          ++failed;
        } else {
          ++done;
        }
      }
    });
  }
  for (auto& t : pool) t.join();
  failed_out += failed;
  return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "sim_load: fieldlink-sim beside libmodbus's servers: requests, processor time and heap "
      "allocations per request, idle connections, connections, memory, a plant of devices",
      "sim_load"};
  fieldlink::tools::set_up(app);
  std::string program;
  double seconds = 3;
  long total = 1000000;
  int rounds = 5;
  std::vector<int> connection_counts = {1, 8, 64};
  bool rates_only = false;
  unsigned sim_threads = std::thread::hardware_concurrency();
  std::string baseline;
  bool without_select = false;
  app.add_option("simulator", program, "the fieldlink-sim program")->required();
  app.add_option("--baseline", baseline,
                 "another fieldlink-sim build, measured in the rate rounds beside the first");
  app.add_flag("--without-select", without_select,
               "leave libmodbus's select() server out of the rate rounds");
  app.add_option("--seconds", seconds, "length of each rate measurement")
      ->check(fieldlink::tools::decimal_number(0.1, 600));
  app.add_option("--rounds", rounds, "rounds of each rate measurement, the servers taking turns")
      ->check(fieldlink::tools::whole_number(1, 1000));
  app.add_option("--connections", connection_counts, "the counts of kept connections measured")
      ->check(fieldlink::tools::whole_number(1, 1000));
  app.add_flag("--rates-only", rates_only, "only the rates over kept connections");
  app.add_option("--requests", total, "requests of the memory run")
      ->check(fieldlink::tools::whole_number(1, 1000000000000));
  app.add_option("--sim-threads", sim_threads, "the simulator's --threads")
      ->check(fieldlink::tools::whole_number(1, 1024));
  if (const auto status = fieldlink::tools::parse(app, argc, argv)) return *status;

  signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Room for the idle connections, here and in the peers (which inherit it).
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
  setrlimit(RLIMIT_NOFILE, &files);
  const std::string counter = beside(argv[0], "../lib/libbench_alloc_count.so");
  const std::regex sim_port(R"(Modbus TCP 127\.0\.0\.1:(\d+))");
  const std::regex server_port(R"(port (\d+))");
  std::vector<std::unique_ptr<Peer>> peers;
  const auto simulator = [&](const std::string& name, const std::string& path) {
    return std::make_unique<Peer>(
        name, path,
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--exit-after", "3600", "--threads",
                                 std::to_string(sim_threads), "--max-connections", "10000"},
        counter, sim_port, "ready");
  };
  try {
    peers.push_back(simulator("fieldlink-sim", program));
    peers.push_back(std::make_unique<Peer>("libmodbus thread per connection",
                                           beside(argv[0], "modbus_server"),
                                           std::vector<std::string>{}, counter, server_port, "\n"));
    if (!without_select)
      peers.push_back(
          std::make_unique<Peer>("libmodbus select()", beside(argv[0], "modbus_select_server"),
                                 std::vector<std::string>{}, counter, server_port, "\n"));
    if (!baseline.empty()) peers.push_back(simulator("baseline fieldlink-sim", baseline));
  } catch (const std::exception& e) {
    fmt::print(stderr, "sim_load: {}\n", e.what());
    return 1;
  }
  const Peer& sim = *peers[0];
  int status = 0;

  fmt::print("simulator threads: {}; {:.1f} s per figure in {} rounds\n\n", sim_threads, seconds,
             rounds);
  fmt::print(
      "| connections | server | requests/s | ratio to thread per connection | CPU per request "
      "(us) | allocations per request | load |\n|---:|---|---:|---:|---:|---:|---|\n");
  std::vector<std::string> round_rows;  // printed after the medians
  for (int n : connection_counts) {
    // Rounds of a share of the time each, the servers' order rotating from
    // round to round, so that a change of the machine's load falls on all
    // of them alike; each figure is the median of its rounds, each ratio
    // the median of the rounds' ratios.
    std::vector<std::vector<Figures>> rounds_of(peers.size());
    for (int r = 0; r < rounds; ++r) {
      for (std::size_t j = 0; j < peers.size(); ++j) {
        const std::size_t i = (j + static_cast<std::size_t>(r)) % peers.size();
        rounds_of[i].push_back(requests(*peers[i], n, seconds / rounds));
      }
    }
    for (int r = 0; r < rounds; ++r) {
      for (std::size_t i = 0; i < peers.size(); ++i) {
        const Figures& f = rounds_of[i][r];
        round_rows.push_back(
            fmt::format("| {} | {} | {} | {:.0f} | {:.2f}x | {:.1f} | {:.3f} | {:.3f} | {} |", n,
                        r + 1, peers[i]->name(), f.rate, f.rate / rounds_of[1][r].rate, f.cpu_us,
                        f.waits, f.preempted, f.load));
      }
    }
    const std::string load = load_average();
    for (std::size_t i = 0; i < peers.size(); ++i) {
      std::vector<double> rate, ratio, cpu, allocations;
      for (int r = 0; r < rounds; ++r) {
        const Figures& f = rounds_of[i][r];
        rate.push_back(f.rate);
        ratio.push_back(f.rate / rounds_of[1][r].rate);
        cpu.push_back(f.cpu_us);
        allocations.push_back(f.allocations);
        if (f.failed != 0) status = 1;
      }
      fmt::print("| {} | {} | {:.0f} | {:.2f}x | {:.1f} | {:.2f} | {} |\n", n, peers[i]->name(),
                 median(rate), median(ratio), median(cpu),
                 *std::max_element(allocations.begin(), allocations.end()), load);
    }
  }
  fmt::print(
      "\nEach round (the load when its figure was taken; switches: the server's context "
      "switches per request, waits and losses of its core)\n\n"
      "| connections | round | server | requests/s | ratio | CPU per request (us) | waits | "
      "preempted | load |\n|---:|---:|---|---:|---:|---:|---:|---:|---|\n");
  for (const std::string& row : round_rows) fmt::print("{}\n", row);
  if (rates_only) return status;

  fmt::print("\n| one client beside | server | requests/s |\n|---:|---|---:|\n");
  // libmodbus's servers wait with select(), which cannot take a descriptor
  // past 1023: beyond 1000 idle connections only the simulator is measured.
  for (int idle : {10, 1000, 2000}) {
    for (std::size_t i = 0; i < (idle > 1000 ? 1u : 2u); ++i) {
      long failed = 0;
      const double rate = beside_idle(*peers[i], idle, seconds, failed);
      fmt::print("| {} idle connections | {} | {:.0f} |\n", idle, peers[i]->name(), rate);
      if (failed != 0) status = 1;
    }
  }

  fmt::print("\n| connections per second (connect, one read, close), 8 threads | |\n|---|---:|\n");
  for (std::size_t i = 0; i < 2; ++i) {
    long failed = 0;
    fmt::print("| {} | {:.0f} |\n", peers[i]->name(), connections(*peers[i], 8, seconds, failed));
    if (failed != 0) status = 1;
  }

  {
    const std::string pid = std::to_string(sim.pid());
    requests(sim, 8, 0.5);  // the allocator's own start-up
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto before = fieldlink::bench::process_usage(pid);
    const long alloc0 = sim.allocations();
    std::atomic<long> left{total}, failed{0};
    const auto start = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < 8; ++t) {
      pool.emplace_back([&] {
        Client c = client(sim.port());
        if (modbus_connect(c.get()) != 0) ++failed;
        uint16_t words[3];
        while (left.fetch_sub(1) > 0) {
          if (modbus_read_registers(c.get(), 0, 3, words) != 3) ++failed;
        }
      });
    }
    for (auto& t : pool) t.join();
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the closes reach it
    const auto after = fieldlink::bench::process_usage(pid);
    const long alloc1 = sim.allocations();
    fmt::print("\nmemory run: {} requests on 8 connections in {:.1f} s ({} failed)\n", total, s,
               failed.load());
    fmt::print("  resident memory: {} KiB before, {} KiB after ({:+} KiB)\n", before.rss_kib,
               after.rss_kib, after.rss_kib - before.rss_kib);
    fmt::print("  descriptors: {} before, {} after\n", before.descriptors, after.descriptors);
    fmt::print("  heap allocations: {} (8 connections accepted and closed among them)\n",
               alloc1 - alloc0);
    if (failed != 0) status = 1;
  }

  fmt::print("\n| simulator of | start-up (to \"ready\") | resident memory |\n|---:|---:|---:|\n");
  long one_kib = 0;
  for (int devices : {1, 1000}) {
    const auto start = Clock::now();
    fieldlink::bench::ChildProcess plant(
        program, {"--listen", "127.0.0.1:0", "--devices", std::to_string(devices), "--threads",
                  std::to_string(sim_threads), "--exit-after", "60"});
    plant.read_until("ready");
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    const long kib = fieldlink::bench::process_usage(std::to_string(plant.pid())).rss_kib;
    if (devices == 1) one_kib = kib;
    fmt::print("| {} devices | {:.3f} s | {} KiB |\n", devices, took, kib);
    if (devices > 1)
      fmt::print("\nper idle device: {:.1f} KiB\n",
                 static_cast<double>(kib - one_kib) / (devices - 1));
  }
  return status;
}
