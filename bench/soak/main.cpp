// The soak: many hosts at once, each with its own handle and its own test
// device that injects every kind of fault at random, until the devices have
// received the requested number of requests. Every result is checked against
// the device's log (see soak_host.h); the process's descriptors and memory
// are measured before the hosts start and after they have gone. Prints the
// figures; exits 1 when a promise was broken or a descriptor was left open.
//
//   fieldlink_soak [--requests N] [--hosts H] [--fault-rate R] [--max-delay MS] [--seed S]
#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "fieldlink/testdevice.h"
#include "numbers.h"
#include "process_usage.h"
#include "program.h"
#include "soak_host.h"

int main(int argc, char** argv) {
  using namespace fieldlink::soak;
  using fieldlink::bench::process_usage;
  using fieldlink::bench::Usage;
  long requests = 100000;
  int hosts = 32;
  double rate = 0.01;
  unsigned seed = 1;
  int max_delay = 800;
  CLI::App app{"Soak of the fieldlink library against fault-injecting test devices",
               "fieldlink_soak"};
  fieldlink::tools::set_up(app);
  app.add_option("--requests", requests, "requests to make in all")
      ->check(fieldlink::tools::whole_number(1, 1000000000000));
  app.add_option("--hosts", hosts, "hosts at once, half TCP and half RTU")
      ->check(fieldlink::tools::whole_number(1, 256));
  app.add_option("--fault-rate", rate, "probability of each fault kind per request")
      ->check(fieldlink::tools::decimal_number(0, 0.09));
  app.add_option("--max-delay", max_delay,
                 "longest injected delay in ms (above 500 the reply comes after the time-out)")
      ->check(fieldlink::tools::whole_number(1, 5000));
  app.add_option("--seed", seed, "seed of the random choices");
  if (const auto status = fieldlink::tools::parse(app, argc, argv)) return *status;

  // The library's console line for a failed first stage of command 3 goes
  // to standard output, hundreds of times here: the report keeps the
  // original standard output, the library's goes to /dev/null.
  std::FILE* report = fdopen(dup(STDOUT_FILENO), "w");
  const int null_fd = open("/dev/null", O_WRONLY);
  if (report == nullptr || null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) return 2;
  close(null_fd);

  // Each host's device is created with it: measured before both, after both.
  const Usage before = process_usage();
  std::chrono::duration<double> wall{0};
  Tally total;
  {
    const bool rtu = fieldlink::testdevice::Device::rtu_supported();
    std::vector<std::unique_ptr<SoakHost>> soak;
    for (int i = 0; i < hosts; ++i) {
      soak.push_back(std::make_unique<SoakHost>(HostSettings{
          i, rtu && i % 2 == 1, rate, max_delay, seed * 1000u + static_cast<unsigned>(i)}));
    }
    const Usage running = process_usage();
    fmt::print(report, "hosts and devices up: {} descriptors, {} KiB resident\n",
               running.descriptors, running.rss_kib);
    std::atomic<long> made{0};
    const auto start = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> threads;
      for (auto& h : soak) threads.emplace_back([&] { h->run(made, requests); });
    }
    wall = std::chrono::steady_clock::now() - start;
    for (const auto& h : soak) total.add(h->tally());
  }
  const Usage after = process_usage();

  fmt::print(report, "requests at the devices: {} in {:.1f} s ({:.0f} per second), {} hosts\n",
             total.requests, wall.count(), total.requests / wall.count(), hosts);
  fmt::print(report, "operations: {}, succeeded {}, failed {} ({} of them on normal replies)\n",
             total.operations, total.succeeded, total.failed, total.failed_on_normal_replies);
  fmt::print(report, "faults injected:");
  for (int k = 1; k < kFaultKinds; ++k) {
    fmt::print(report, " {} {} ({:.2f} %){}",
               fieldlink::testdevice::to_string(static_cast<fieldlink::testdevice::Fault>(k)),
               total.faults[k], 100.0 * total.faults[k] / std::max(1L, total.requests),
               k + 1 < kFaultKinds ? "," : "\n");
  }
  fmt::print(report, "slowest call: {:.2f} s; slowest ReadWeight: {:.2f} s\n",
             total.slowest.count(), total.slowest_weight.count());
  fmt::print(report,
             "descriptors: {} before, {} after; resident memory: {} KiB before, {} KiB after\n",
             before.descriptors, after.descriptors, before.rss_kib, after.rss_kib);
  for (const auto& v : total.violations) fmt::print(report, "BROKEN: {}\n", v);
  fmt::print(report, "broken promises: {}\n", total.violations.size());
  const bool ok = total.violations.empty() && after.descriptors == before.descriptors;
  return ok ? 0 : 1;
}
