// Sixteen hosts at once, each on its own thread with its own handle to its
// own test device (TCP and RTU alternating): reads, writes, command words,
// the two-stage command 3 with the parameter that every handle shares,
// reconnects, handles created and freed, and connections that are refused,
// all at the same time. Every result is checked, and at the end every
// device's log must hold exactly the requests its host made. Built under
// ThreadSanitizer (preset tsan) this is the library's data-race check.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fieldlink.h"
#include "fieldlink/testdevice.h"

namespace fieldlink::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kHosts = 16;
// How long the hosts keep going; each does at least every kind of life-cycle
// step once, however slow the build.
constexpr auto kRunTime = std::chrono::seconds(3);
constexpr int kMinRounds = 3;
constexpr int kMaxRounds = 5000;

// A loopback port on which nothing listens: a socket bound to it and never
// put to listening holds it, so a connection attempt is refused (RST).
class RefusedPort {
 public:
  RefusedPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot hold a loopback port");
    }
    port_ = ntohs(a.sin_port);
  }
  ~RefusedPort() { close(fd_); }
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// One host: its device, its handle, and the number of requests it has made.
class Host {
 public:
  Host(int index, bool rtu, uint16_t refused_port)
      : index_(index),
        rtu_(rtu),
        refused_port_(refused_port),
        param_(static_cast<uint16_t>(index + 1)),
        device_(rtu ? testdevice::Device::rtu_pty() : testdevice::Device::tcp()) {}

  ~Host() { close(); }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  size_t requests() const { return sent_; }
  int rounds() const { return rounds_; }

  void run(Clock::time_point until) {
    open();
    int round = 0;
    for (; round < kMaxRounds && (round < kMinRounds || Clock::now() < until); ++round) {
      exchange(round);
      switch (round % 3) {
        case 0:  // reconnect the same handle
          Disconnect(handle_);
          EXPECT_EQ(ConnectDevice(handle_), 0) << where();
          break;
        case 1:  // a new handle for the same device
          close();
          open();
          break;
        case 2:  // a connection that cannot be made, on a handle of its own
          refused_connect();
          break;
      }
    }
    rounds_ = round;
    close();
  }

  // The device's log against what this host did: exactly its requests, and
  // every command word one this host sent, its first stage of command 3
  // carrying a parameter that one of the hosts had passed.
  void check_log() const {
    const auto log = device_->requests();
    EXPECT_EQ(log.size(), sent_) << where();
    for (size_t i = 0; i < log.size(); ++i) {
      const auto& r = log[i];
      EXPECT_EQ(r.unit, 1) << where();
      if (r.function != 6) continue;
      ASSERT_EQ(r.values.size(), 1u) << where();
      const int code = r.values[0] >> 8;
      const int parameter = r.values[0] & 0xFF;
      if (code == 5) {
        EXPECT_GE(parameter, 1) << where();
        EXPECT_LE(parameter, kHosts) << where();
        ASSERT_LT(i + 1, log.size()) << where() << ": no second stage";
        EXPECT_EQ(log[i + 1].function, 6) << where();
      } else {
        EXPECT_TRUE(code == 2 || code == 4) << where() << " code " << code;
        EXPECT_TRUE(parameter == 0 || parameter == param_) << where() << " " << parameter;
      }
    }
  }

 private:
  std::string where() const {
    return "host " + std::to_string(index_) + (rtu_ ? " (RTU)" : " (TCP)");
  }

  void open() {
    handle_ = rtu_ ? CreateWrDevice(device_->pty_path().c_str(), 115200, 'E', 8, 1)
                   : CreatePlcDevice("127.0.0.1", device_->port());
    ASSERT_NE(handle_, nullptr) << where();
    EXPECT_EQ(ConnectDevice(handle_), 0) << where();
  }

  void close() {
    if (handle_ == nullptr) return;
    Disconnect(handle_);
    DestroyDevice(handle_);
    handle_ = nullptr;
  }

  void refused_connect() const {
    DeviceHandle h = rtu_ ? CreateWrDevice("/dev/fieldlink-no-such-port", 9600, 'N', 8, 1)
                          : CreatePlcDevice("127.0.0.1", refused_port_);
    ASSERT_NE(h, nullptr) << where();
    EXPECT_EQ(ConnectDevice(h), -1) << where();
    Disconnect(h);
    DestroyDevice(h);
  }

  // One of each operation, each result checked against the device.
  void exchange(int round) {
    const auto base = static_cast<uint16_t>(index_ * 1000 + round);
    std::array<unsigned short, 10> words{};

    EXPECT_EQ(WriteParams(handle_, base, base + 1, base + 2, base + 3, base + 4), 5) << where();
    EXPECT_EQ(ReadDatas(handle_, words.data(), 10), 10) << where();
    for (int k = 0; k < 5; ++k) EXPECT_EQ(words[5 + k], base + k) << where();
    sent_ += 2;

    unsigned short value = 0;
    unsigned short state = 0;
    EXPECT_EQ(ResponseState(handle_, base ^ 0x5A5A), 1) << where();
    EXPECT_EQ(ReadState(handle_, &value, &state), 3) << where();
    EXPECT_EQ(value, base ^ 0x5A5A) << where();
    sent_ += 2;

    unsigned short block[3] = {2, base, static_cast<unsigned short>(~base)};
    EXPECT_EQ(UploadData(handle_, block, 3), 2) << where();
    EXPECT_EQ(device_->get_register(1), 1) << where();  // host code 2 is device code 1
    EXPECT_EQ(device_->get_register(3), static_cast<uint16_t>(~base)) << where();
    EXPECT_EQ(device_->get_register(4), base) << where();
    sent_ += 2;

    device_->set_register(1, base + 7);
    EXPECT_EQ(ReadWeight(handle_, &value), 1) << where();
    EXPECT_EQ(value, base + 7) << where();
    sent_ += 1;

    EXPECT_EQ(SendCommands(handle_, 4, param_, 0, 500000), 1) << where();
    EXPECT_EQ(ReadVcc(handle_, &value), 1) << where();
    EXPECT_EQ(value, 0x0400 | param_) << where();
    sent_ += 2;

    // Every other round passes 0, so its first stage issues the parameter
    // last remembered by whichever host stored one most recently.
    const uint16_t p = round % 2 == 0 ? 0 : param_;
    EXPECT_EQ(SendCommands(handle_, 3, p, 0, 500000), 1) << where();
    EXPECT_EQ(device_->get_register(0), 0x0200 | p) << where();
    sent_ += 2;
  }

  const int index_;
  const bool rtu_;
  const uint16_t refused_port_;
  const uint16_t param_;
  std::unique_ptr<testdevice::Device> device_;
  DeviceHandle handle_ = nullptr;
  size_t sent_ = 0;
  int rounds_ = 0;
};

TEST(SixteenHosts, WorkAtOnceWithoutInterfering) {
  const RefusedPort refused;
  const bool rtu = testdevice::Device::rtu_supported();
  std::vector<std::unique_ptr<Host>> hosts;
  for (int i = 0; i < kHosts; ++i)
    hosts.push_back(std::make_unique<Host>(i, rtu && i % 2 == 1, refused.port()));

  const auto until = Clock::now() + kRunTime;
  {
    std::vector<std::jthread> threads;
    for (auto& host : hosts) threads.emplace_back([&host, until] { host->run(until); });
  }
  size_t requests = 0;
  int rounds = 0;
  for (const auto& host : hosts) {
    host->check_log();
    requests += host->requests();
    rounds += host->rounds();
  }
  std::printf("%d hosts: %d rounds (each one life-cycle step), %zu requests\n", kHosts, rounds,
              requests);
}

}  // namespace
}  // namespace fieldlink::test
