// Link recovery, measured at the device: what it received, how many
// connections it saw, and how long each request took.
#include <gtest/gtest.h>

#include "link_fixture.h"
#include "owned_handle.h"

namespace fieldlink::test {
namespace {

using std::chrono::milliseconds;
using testdevice::Fault;

class TcpRecovery : public testing::Test {
 protected:
  void SetUp() override {
    device_ = testdevice::Device::tcp();
    handle_ = CreatePlcDevice("127.0.0.1", device_->port());
    ASSERT_NE(handle_, nullptr);
  }
  void TearDown() override {
    Disconnect(handle_);
    DestroyDevice(handle_);
  }
  std::unique_ptr<testdevice::Device> device_;
  DeviceHandle handle_ = nullptr;
};

TEST_F(TcpRecovery, DeviceThatResetsAndStaysAwayIsGivenUpOn) {
  ASSERT_EQ(ConnectDevice(handle_), 0);
  device_->go_away();
  unsigned short w = 0x1234;
  auto start = Clock::now();
  EXPECT_EQ(ReadVcc(handle_, &w), -1);
  double took = seconds_since(start);
  // Three sends: two waits of 0.5 s, each followed by a refused connection
  // attempt (the 300 ms pause at most), then the give-up.
  EXPECT_GE(took, 1.0);
  EXPECT_LT(took, 2.3);
  EXPECT_EQ(w, 0x1234);

  // Once the device is back the next request reopens the link by itself:
  // its first send finds the link closed, waits one time-out and reconnects.
  device_->come_back();
  device_->set_register(0, 11);
  start = Clock::now();
  EXPECT_EQ(ReadVcc(handle_, &w), 1);
  took = seconds_since(start);
  EXPECT_EQ(w, 11);
  EXPECT_GE(took, 0.5);
  EXPECT_LT(took, 1.3);
  EXPECT_EQ(device_->connections_accepted(), 2);
  EXPECT_EQ(device_->requests().size(), 1u);
}

TEST_F(TcpRecovery, NeverConnectedOrDisconnectedHandleConnectsAfterOneTimeout) {
  device_->set_register(0, 5);
  unsigned short w = 0;
  for (int round = 0; round < 2; ++round) {
    const auto start = Clock::now();
    EXPECT_EQ(ReadVcc(handle_, &w), 1) << round;
    const double took = seconds_since(start);
    EXPECT_GE(took, 0.5) << round;
    EXPECT_LT(took, 1.3) << round;
    EXPECT_EQ(w, 5);
    EXPECT_EQ(device_->connections_accepted(), round + 1);
    Disconnect(handle_);
  }
}

TEST_F(TcpRecovery, RecoveryWaitsTheTimeoutInForce) {
  // A command word under 0.2 s on a handle that was never connected: the
  // wait before reconnecting is the command's 0.2 s, not the handle's 0.5 s.
  const auto start = Clock::now();
  EXPECT_EQ(SendCommands(handle_, 4, 1, 0, 200000), 1);
  const double took = seconds_since(start);
  EXPECT_GE(took, 0.2);
  EXPECT_LT(took, 0.49 + 0.3);
}

TEST_F(TcpRecovery, WordWhoseReplyIsLostIsDeliveredOnce) {
  ASSERT_EQ(ConnectDevice(handle_), 0);
  for (Fault fault : {Fault::reset, Fault::drop}) {
    device_->clear_requests();
    device_->set_policy(testdevice::on_requests({1}, {.fault = fault}));
    const int before = device_->connections_accepted();
    EXPECT_EQ(SendCommands(handle_, 4, 9, 1, 0), -1) << testdevice::to_string(fault);
    EXPECT_EQ(WriteParams(handle_, 1, 2, 3, 4, 5), 5) << testdevice::to_string(fault);
    const auto sent = device_->requests();
    ASSERT_EQ(sent.size(), 2u) << testdevice::to_string(fault);
    EXPECT_EQ(sent[0].function, 6);
    EXPECT_EQ(sent[1].function, 16);
    // The broken link was closed and opened again once, before the -1.
    EXPECT_EQ(device_->connections_accepted(), before + 1) << testdevice::to_string(fault);
  }
}

TEST_F(TcpRecovery, CommandReplyTimeoutKeepsTheLink) {
  ASSERT_EQ(ConnectDevice(handle_), 0);
  device_->set_policy(testdevice::on_requests({1}, {.fault = Fault::silence}));
  const auto start = Clock::now();
  EXPECT_EQ(SendCommands(handle_, 4, 9, 0, 300000), -1);
  const double took = seconds_since(start);
  EXPECT_GE(took, 0.3);
  EXPECT_LT(took, 0.6);
  EXPECT_EQ(device_->connections_accepted(), 1);
  EXPECT_EQ(device_->requests().size(), 1u);
}

TEST_F(TcpRecovery, RepliesWithAnotherTransactionIdAreNeverTaken) {
  ASSERT_EQ(ConnectDevice(handle_), 0);
  device_->set_register(0, 77);
  device_->set_policy(testdevice::on_requests({1}, {.fault = Fault::wrong_tid}));
  unsigned short w = 0;
  const auto start = Clock::now();
  EXPECT_EQ(ReadVcc(handle_, &w), -1);
  EXPECT_GE(seconds_since(start), 0.5);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(ReadVcc(handle_, &w), 1);
  EXPECT_EQ(w, 77);
  // Transaction identifiers count up from 1, one per request.
  const auto sent = device_->requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].transaction_id, 1);
  EXPECT_EQ(sent[1].transaction_id, 2);
}

class Recovery : public LinkTest {};

TEST_P(Recovery, LateReplyIsNotTakenForTheNextRequest) {
  device_->set_register(0, 42);
  device_->set_policy(
      testdevice::on_requests({1}, {.fault = Fault::delay, .delay = milliseconds(700)}));
  EXPECT_EQ(ResponseState(handle_, 9), -1);
  unsigned short w = 0;
  EXPECT_EQ(ReadVcc(handle_, &w), 1);
  EXPECT_EQ(w, 42);
}

TEST_P(Recovery, PartialReplyFailsAndTheNextRequestSucceeds) {
  device_->set_register(0, 8);
  device_->set_policy(testdevice::on_requests({1}, {.fault = Fault::partial}));
  unsigned short w = 0;
  EXPECT_EQ(ReadVcc(handle_, &w), -1);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(ReadVcc(handle_, &w), 1);
  EXPECT_EQ(w, 8);
}

INSTANTIATE_TEST_SUITE_P(Links, Recovery, testing::ValuesIn(available_links()), link_name);

TEST(RtuRecovery, ClosedOrDeadSerialLinkReturnsWithinItsBound) {
  if (!testdevice::Device::rtu_supported()) GTEST_SKIP() << "no pseudo-terminals here";
  auto device = testdevice::Device::rtu_pty();
  OwnedHandle h(CreateWrDevice(device->pty_path().c_str(), 9600, 'N', 8, 1));
  unsigned short w = 0;
  // Never connected: three sends that fail, two waits, no reopening.
  auto start = Clock::now();
  EXPECT_EQ(ReadVcc(h, &w), -1);
  double took = seconds_since(start);
  EXPECT_GE(took, 1.0);
  EXPECT_LT(took, 1.6);
  // Connected, then the line dies.
  ASSERT_EQ(ConnectDevice(h), 0);
  EXPECT_EQ(ReadVcc(h, &w), 1);
  device->close_pty_master();
  start = Clock::now();
  EXPECT_EQ(SendCommands(h, 4, 1, 0, 500000), -1);
  took = seconds_since(start);
  EXPECT_LT(took, 1.6);
}

}  // namespace
}  // namespace fieldlink::test
