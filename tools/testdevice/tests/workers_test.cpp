// The TCP device on a pool of workers: many clients of many devices at once
// get their own replies and only theirs, and the devices stay apart. Runs in
// every native build; in the tsan preset it is the ThreadSanitizer check of
// the workers.
#include <modbus.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fieldlink/testdevice.h"
#include "gtest/gtest.h"
#include "modbus_client.h"

namespace td = fieldlink::testdevice;

namespace {

using fieldlink::testdevice::testing::Client;
using fieldlink::testdevice::testing::tcp_client;

constexpr int kDevices = 8;
constexpr int kClientsPerDevice = 8;  // 64 clients on 8 workers
constexpr int kRounds = 200;

// What each client writes in a round: its device, itself and the round, so
// that a reply meant for anyone else cannot pass.
uint16_t word_of(int device, int client, int round) {
  return static_cast<uint16_t>((device << 12) | (client << 8) | (round & 0xFF));
}

TEST(Workers, SixtyFourClientsOfEightDevicesGetOnlyTheirOwnReplies) {
  auto devices = td::Device::tcp_many("127.0.0.1", 0, kDevices, 8);
  ASSERT_EQ(devices.size(), static_cast<std::size_t>(kDevices));
  for (auto& d : devices) d->set_request_limit(0);

  std::atomic<int> failures{0};
  std::vector<std::string> problems(kDevices * kClientsPerDevice);
  std::vector<std::thread> clients;
  for (int d = 0; d < kDevices; ++d) {
    for (int c = 0; c < kClientsPerDevice; ++c) {
      clients.emplace_back([&, d, c] {
        std::string& problem = problems[d * kClientsPerDevice + c];
        Client client = tcp_client(devices[d]->port(), std::chrono::seconds(5));
        if (modbus_connect(client.get()) != 0) {
          problem = "connect";
          ++failures;
          return;
        }
        // Each client its own register; libmodbus checks that every reply
        // carries the transaction id of its request.
        for (int round = 0; round < kRounds; ++round) {
          const uint16_t mine = word_of(d, c, round);
          uint16_t back[2] = {};
          if (modbus_write_register(client.get(), c, mine) != 1 ||
              modbus_read_registers(client.get(), c, 2, back) != 2) {
            problem = std::string("round ") + std::to_string(round) + ": " + modbus_strerror(errno);
            ++failures;
            return;
          }
          if (back[0] != mine) {
            problem = "round " + std::to_string(round) + ": read back " + std::to_string(back[0]);
            ++failures;
            return;
          }
        }
      });
    }
  }
  for (auto& t : clients) t.join();
  for (const auto& p : problems) EXPECT_EQ(p, "");
  EXPECT_EQ(failures, 0);

  // Each device holds what its own clients wrote last, and nothing of the
  // others'.
  for (int d = 0; d < kDevices; ++d) {
    SCOPED_TRACE("device " + std::to_string(d + 1));
    for (int c = 0; c < kClientsPerDevice; ++c)
      EXPECT_EQ(devices[d]->get_register(c), word_of(d, c, kRounds - 1));
    EXPECT_EQ(devices[d]->get_register(kClientsPerDevice), 0);
    EXPECT_EQ(devices[d]->connections_accepted(), kClientsPerDevice);
  }
}

TEST(Workers, ADeviceThatGoesAwayLeavesTheOthersServing) {
  auto devices = td::Device::tcp_many("127.0.0.1", 0, 3, 4);
  std::vector<Client> clients;
  for (auto& d : devices) {
    clients.push_back(tcp_client(d->port()));
    ASSERT_EQ(modbus_connect(clients.back().get()), 0);
  }
  uint16_t word = 0;
  for (auto& c : clients) ASSERT_EQ(modbus_read_registers(c.get(), 0, 1, &word), 1);
  devices[1]->go_away();
  EXPECT_EQ(modbus_read_registers(clients[1].get(), 0, 1, &word), -1);
  EXPECT_EQ(modbus_read_registers(clients[0].get(), 0, 1, &word), 1);
  EXPECT_EQ(modbus_read_registers(clients[2].get(), 0, 1, &word), 1);
  // Stopping one device ends its service only.
  devices[0]->stop();
  EXPECT_EQ(modbus_read_registers(clients[0].get(), 0, 1, &word), -1);
  EXPECT_EQ(modbus_read_registers(clients[2].get(), 0, 1, &word), 1);
}

}  // namespace
