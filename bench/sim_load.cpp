// sim_load: what the simulator's TCP device serves on this machine. Starts
// fieldlink-sim on a free loopback port and, beside it, libmodbus's own
// server (bench/modbus_server, the peer of the comparison), and measures
// both, one after the other for each figure, with plain libmodbus clients on
// several threads:
//   - requests per second over kept connections (one client, then many);
//   - connections per second (connect, one read, close);
// and reports each figure of the simulator as a ratio to the server's; then
//   - the simulator's resident memory and descriptors before and after a
//     long run of requests (10^6 by default).
//
//   sim_load build/native/bin/fieldlink-sim [--threads N] [--seconds S] [--requests N]
#include <modbus.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "CLI/CLI.hpp"
#include "child_process.h"
#include "process_usage.h"

namespace {

using Clock = std::chrono::steady_clock;

// The simulator's port, from its first lines; the rest of its output
// (notices) stays in the pipe.
int port_of(fieldlink::bench::ChildProcess& sim) {
  const std::string text = sim.read_until("ready");
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(R"(Modbus TCP 127\.0\.0\.1:(\d+))")))
    throw std::runtime_error("no port: " + text);
  return std::stoi(m[1]);
}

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
  modbus_set_response_timeout(c.get(), 2, 0);
  return c;
}

struct Counts {
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
};

// Runs `work` on `threads` threads until it returns false; returns seconds.
template <typename Work>
double on_threads(int threads, Work work) {
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(work);
  for (auto& t : pool) t.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Requests over kept connections, for `seconds` or until `total` are done.
double requests(int port, int threads, double seconds, long total, Counts& counts) {
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  return on_threads(threads, [&] {
    Client c = client(port);
    if (modbus_connect(c.get()) != 0) {
      ++counts.failed;
      return;
    }
    uint16_t words[13];
    for (long i = 0;; ++i) {
      if (total > 0 ? counts.done.fetch_add(1) >= total : Clock::now() >= end) break;
      // The host's usual reads: the state block, the weight, the data run.
      const int address = static_cast<int>(i % 3);
      const int count = address == 2 ? 13 : (address == 0 ? 3 : 1);
      if (modbus_read_registers(c.get(), address, count, words) != count) ++counts.failed;
      if (total <= 0) ++counts.done;
    }
  });
}

double connections(int port, int threads, double seconds, Counts& counts) {
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  return on_threads(threads, [&] {
    uint16_t word;
    while (Clock::now() < end) {
      Client c = client(port);
      if (modbus_connect(c.get()) != 0 || modbus_read_registers(c.get(), 1, 1, &word) != 1) {
        ++counts.failed;
      } else {
        ++counts.done;
      }
    }
  });
}

// libmodbus's server prints "port N" first.
int server_port_of(fieldlink::bench::ChildProcess& server) {
  const std::string text = server.read_until("\n");
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(R"(port (\d+))")))
    throw std::runtime_error("no port: " + text);
  return std::stoi(m[1]);
}

std::string beside(const char* argv0, const char* name) {
  const std::string self = argv0;
  const auto slash = self.rfind('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/" + name;
}

// One figure for both peers, the simulator first: its rate, the server's,
// and the ratio. False if any request failed.
template <typename Measure>
bool compare(const std::string& what, int sim_port, int server_port, Measure measure) {
  Counts sim, server;
  const double sim_seconds = measure(sim_port, sim);
  const double server_seconds = measure(server_port, server);
  const double sim_rate = static_cast<double>(sim.done.load()) / sim_seconds;
  const double server_rate = static_cast<double>(server.done.load()) / server_seconds;
  std::printf("| %s | %.0f | %.0f | %.2fx |\n", what.c_str(), sim_rate, server_rate,
              sim_rate / server_rate);
  return sim.failed == 0 && server.failed == 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "sim_load: requests and connections per second that fieldlink-sim serves, and its "
      "memory over a long run"};
  std::string program;
  int threads = 8;
  double seconds = 3;
  long total = 1000000;
  app.add_option("simulator", program, "the fieldlink-sim program")->required();
  app.add_option("--threads", threads, "client threads")->check(CLI::Range(1, 256));
  app.add_option("--seconds", seconds, "length of each rate measurement")
      ->check(CLI::Range(0.1, 600.0));
  app.add_option("--requests", total, "requests of the memory run")->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);

  signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<fieldlink::bench::ChildProcess> sim, server;
  int port = 0, server_port = 0;
  try {
    sim = std::make_unique<fieldlink::bench::ChildProcess>(
        program, std::vector<std::string>{"--listen", "127.0.0.1:0", "--exit-after", "3600"});
    port = port_of(*sim);
    server = std::make_unique<fieldlink::bench::ChildProcess>(beside(argv[0], "modbus_server"),
                                                              std::vector<std::string>{});
    server_port = server_port_of(*server);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sim_load: %s\n", e.what());
    return 1;
  }
  const std::string pid = std::to_string(sim->pid());

  int status = 0;
  std::printf("| per second | fieldlink-sim | libmodbus server | ratio |\n|---|---:|---:|---:|\n");
  for (int t : {1, threads}) {
    const bool ok = compare("requests, " + std::to_string(t) + " connection(s)", port, server_port,
                            [&](int p, Counts& c) { return requests(p, t, seconds, 0, c); });
    if (!ok) status = 1;
  }
  if (!compare("connections (connect, one read, close), " + std::to_string(threads) + " threads",
               port, server_port,
               [&](int p, Counts& c) { return connections(p, threads, seconds, c); }))
    status = 1;
  {
    Counts warm;
    requests(port, threads, 0, 10000, warm);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto before = fieldlink::bench::process_usage(pid);
    Counts c;
    const double s = requests(port, threads, 0, total, c);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the closes reach it
    const auto after = fieldlink::bench::process_usage(pid);
    std::printf("memory run: %ld requests in %.1f s (%ld failed)\n", total, s, c.failed.load());
    std::printf("  resident memory: %ld KiB before, %ld KiB after (%+ld KiB)\n", before.rss_kib,
                after.rss_kib, after.rss_kib - before.rss_kib);
    std::printf("  descriptors: %d before, %d after\n", before.descriptors, after.descriptors);
    if (c.failed != 0) status = 1;
  }
  return status;
}
