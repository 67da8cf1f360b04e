// Wrong readings from serial slaves that answer late: each scenario runs a
// slave on a pseudo-terminal (tests/device/late_slave.h) whose every word
// names the request it answers, and a host that reads from it back to back
// for the given time; every success is checked against the call's own
// request. All scenarios run at once, each in its own thread. Prints one
// table row per scenario (docs/reliability.md).
//
//   late_replies [--seconds S] [--seed N]
#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fieldlink.h"
#include "late_slave.h"
#include "numbers.h"
#include "program.h"

namespace {

using fieldlink::test::LateSlave;
using fieldlink::test::Slave;
using fieldlink::test::SlaveReply;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

struct Scenario {
  const char* name;
  Slave slave;
  // The delay of one reply, in milliseconds, from the scenario's random
  // numbers.
  std::function<double(std::mt19937&)> delay_ms;
  bool mixed;  // every other call reads the weight
  // No reply later than twice the time-out: no wrong reading may come.
  bool under_2t = true;
};

struct Tally {
  long calls = 0, succeeded = 0, failed = 0, wrong = 0, wrong_after_success = 0;
  double slowest_s = 0;
};

double uniform(std::mt19937& g, double low, double high) {
  return std::uniform_real_distribution<double>(low, high)(g);
}
bool chance(std::mt19937& g, double p) { return uniform(g, 0, 1) < p; }

Tally run(const Scenario& s, double seconds, unsigned seed) {
  std::mt19937 slave_random(seed);
  LateSlave slave(s.slave, [&](int, std::uint8_t) {
    return SlaveReply{std::chrono::milliseconds(static_cast<long>(s.delay_ms(slave_random)))};
  });
  DeviceHandle h = CreateWrDevice(slave.path().c_str(), 115200, 'N', 8, 1);
  Tally t;
  if (h == nullptr || ConnectDevice(h) != 0) {
    fmt::print(stderr, "{}: no handle\n", s.name);
    return t;
  }
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  bool last_succeeded = false;
  while (Clock::now() < end) {
    const int call = static_cast<int>(++t.calls);
    const bool weight = s.mixed && call % 2 == 0;
    unsigned short w = 0;
    const auto start = Clock::now();
    const int rc = weight ? ReadWeight(h, &w) : ReadVcc(h, &w);
    t.slowest_s =
        std::max(t.slowest_s, std::chrono::duration<double>(Clock::now() - start).count());
    if (rc != 1) {
      ++t.failed;
      last_succeeded = false;
      continue;
    }
    ++t.succeeded;
    if (w != LateSlave::word(weight ? 1 : 0, call)) {
      ++t.wrong;
      if (last_succeeded) ++t.wrong_after_success;
    }
    last_succeeded = true;
  }
  Disconnect(h);
  DestroyDevice(h);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 120;
  unsigned seed = 1;
  CLI::App app{"Wrong readings from late serial slaves, per slave behaviour", "late_replies"};
  fieldlink::tools::set_up(app);
  app.add_option("--seconds", seconds, "how long each scenario runs")
      ->check(fieldlink::tools::decimal_number(0.001, 86400));
  app.add_option("--seed", seed, "seed of the random delays");
  if (const auto status = fieldlink::tools::parse(app, argc, argv)) return *status;

  // The time-out in force is the handle's 0.5 s; "late" below means later
  // than that.
  const std::vector<Scenario> scenarios = {
      {"busy: 5 % of replies 0.5-0.6 s late", Slave::busy,
       [](std::mt19937& g) { return chance(g, 0.05) ? uniform(g, 500, 600) : 3; }, false},
      {"in order: always 0.55 s", Slave::in_order, [](std::mt19937&) { return 550.0; }, false},
      {"in order: 3 ms + exponential, mean 120 ms", Slave::in_order,
       [](std::mt19937& g) { return 3 + std::exponential_distribution<double>(1 / 120.0)(g); },
       false, false},
      {"overtaking: 5 % 0.5-1.0 s late", Slave::overtaking,
       [](std::mt19937& g) { return chance(g, 0.05) ? uniform(g, 500, 990) : 3; }, false},
      {"busy, ReadVcc and ReadWeight mixed: 5 % 0.5-0.95 s late", Slave::busy,
       [](std::mt19937& g) { return chance(g, 0.05) ? uniform(g, 500, 950) : 3; }, true},
      {"past twice the time-out, overtaking: 5 % 1.0-1.5 s late", Slave::overtaking,
       [](std::mt19937& g) { return chance(g, 0.05) ? uniform(g, 1010, 1500) : 3; }, false, false},
      {"past twice the time-out, in order: 5 % 1.0-1.5 s late", Slave::in_order,
       [](std::mt19937& g) { return chance(g, 0.05) ? uniform(g, 1010, 1500) : 3; }, false, false},
  };
  std::vector<Tally> tallies(scenarios.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < scenarios.size(); ++i)
    threads.emplace_back(
        [&, i] { tallies[i] = run(scenarios[i], seconds, seed + static_cast<unsigned>(i)); });
  for (auto& t : threads) t.join();

  fmt::print(
      "| slave behaviour | calls | succeeded | failed | wrong readings as success "
      "(after a success) | slowest call |\n|---|---|---|---|---|---|\n");
  long wrong_under_2t = 0;
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    const Tally& t = tallies[i];
    fmt::print("| {} | {} | {} | {} | {} ({}) | {:.2f} s |\n", scenarios[i].name, t.calls,
               t.succeeded, t.failed, t.wrong, t.wrong_after_success, t.slowest_s);
    if (scenarios[i].under_2t) wrong_under_2t += t.wrong;
  }
  return wrong_under_2t == 0 ? 0 : 1;
}
