// The grain analyser read by many workers at once: while eight clients on
// eight workers read its registers, a ninth starts measurements and the
// pan's load is changed, and every read still sees one consistent device. A
// measurement whose time is up has settled for every reader at once, with
// no write to take note of it. In the tsan preset it is the
// ThreadSanitizer check of the model's reads beside each other, its writes
// and the pan.
#include <modbus.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fieldlink/testdevice.h"
#include "grain_model.h"
#include "gtest/gtest.h"
#include "modbus_client.h"
#include "pan.h"

namespace td = fieldlink::testdevice;
namespace sim = fieldlink::sim;

namespace {

using Clock = std::chrono::steady_clock;

using fieldlink::testdevice::testing::Client;

Client connected(uint16_t port) {
  Client c = fieldlink::testdevice::testing::tcp_client(port, std::chrono::seconds(5));
  if (modbus_connect(c.get()) != 0) c.reset();
  return c;
}

constexpr int kReaders = 8;
constexpr auto kSettle = std::chrono::milliseconds(40);

TEST(SimWorkers, ReadersOnEveryWorkerSeeOneConsistentDevice) {
  sim::ModelSettings settings;
  settings.settle = kSettle;
  settings.pan = std::make_shared<sim::Pan>(kSettle);
  auto device = td::Device::tcp("127.0.0.1", 0, kReaders + 1);
  device->set_request_limit(0);
  device->set_model(std::make_shared<sim::GrainModel>(settings));

  // The host: grain type 3, then measurement after measurement, each
  // waited out and accepted.
  Client host = connected(device->port());
  ASSERT_TRUE(host);
  ASSERT_EQ(
      modbus_write_register(host.get(), sim::reg::kVccOrState, (sim::command::kGrain << 8) | 3), 1);
  constexpr int kMeasurements = 5;
  std::atomic<bool> done{false};
  std::vector<std::string> problems(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      std::string& problem = problems[r];
      Client c = connected(device->port());
      if (!c) {
        problem = "connect";
        return;
      }
      uint16_t last_count = 0;
      while (!done && problem.empty()) {
        uint16_t w[16] = {};
        if (modbus_read_registers(c.get(), 0, 16, w) != 16) {
          problem = std::string("read: ") + modbus_strerror(errno);
          break;
        }
        const auto state = static_cast<sim::State>(w[0]);
        const uint16_t count = w[sim::reg::kMeasurements];
        // Register 0 of a longer read and register 10 are the same state.
        if (w[0] != w[sim::reg::kState]) problem = "state words differ";
        if (count < last_count) problem = "the count of measurements went back";
        if (state == sim::State::settled &&
            (w[sim::reg::kValue] < 100 || w[sim::reg::kValue] > 179))
          problem = "settled without its result: " + std::to_string(w[sim::reg::kValue]);
        if (w[sim::reg::kFirmware] != sim::kFirmwareVersion) problem = "firmware word";
        const int vcc = w[sim::reg::kVcc];
        if (vcc < 1177 || vcc > 1203) problem = "supply voltage " + std::to_string(vcc);
        last_count = count;
      }
    });
  }

  for (int m = 0; m < kMeasurements; ++m) {
    settings.pan->place(m % 2 == 0 ? 200.0 : 0.0, Clock::now());
    ASSERT_EQ(modbus_write_register(host.get(), sim::reg::kVccOrState, sim::command::kStart << 8),
              1);
    // Only reads from here until the result is accepted: the settled state
    // comes from the reads' own view of the time.
    uint16_t w[16] = {};
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_EQ(modbus_read_registers(host.get(), 0, 16, w), 16);
    } while (w[0] != static_cast<uint16_t>(sim::State::settled) && Clock::now() < give_up);
    ASSERT_EQ(w[0], static_cast<uint16_t>(sim::State::settled)) << "measurement " << m;
    EXPECT_EQ(w[sim::reg::kMeasurements], m + 1);
    ASSERT_EQ(modbus_write_register(host.get(), sim::reg::kValue, 1), 1);  // accepted
    // The write took note of the settled measurement: the count stays.
    ASSERT_EQ(modbus_read_registers(host.get(), 0, 16, w), 16);
    EXPECT_EQ(w[0], static_cast<uint16_t>(sim::State::idle));
    EXPECT_EQ(w[sim::reg::kMeasurements], m + 1);
  }
  done = true;
  for (auto& t : readers) t.join();
  for (int r = 0; r < kReaders; ++r) EXPECT_EQ(problems[r], "") << "reader " << r;
}

}  // namespace
