// Handle life cycle: creation and its diagnostics, connecting, disconnecting
// and freeing, and the null handle everywhere.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "fieldlink/unanswering_peer.h"
#include "link_fixture.h"
#include "owned_handle.h"

namespace fieldlink::test {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

struct PlcCase {
  const char* name;
  const char* address;
  bool created;
  const char* message;
};

class CreatePlc : public testing::TestWithParam<PlcCase> {};

TEST_P(CreatePlc, ChecksTheAddressText) {
  const PlcCase& c = GetParam();
  CaptureStderr();
  OwnedHandle h(CreatePlcDevice(c.address, 502));
  EXPECT_EQ(GetCapturedStderr(), c.message);
  EXPECT_EQ(h != nullptr, c.created);
  if (h != nullptr) {
    // None of these is a numeric IPv4 address that can be reached here
    // (15 characters that are not a dotted quad, "0", a host name): the
    // connection fails at once, without any name look-up.
    const auto start = Clock::now();
    EXPECT_EQ(ConnectDevice(h), -1);
    EXPECT_LT(seconds_since(start), 0.25);
    EXPECT_EQ(DestroyDevice(h.release()), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Addresses, CreatePlc,
                         testing::Values(PlcCase{"Empty", "", false, "The IP string is empty\n"},
                                         PlcCase{"Sixteen", "1234567890123456", false,
                                                 "The IP string has been truncated\n"},
                                         PlcCase{"Fifteen", "123.456.789.012", true, ""},
                                         PlcCase{"Null", nullptr, true, ""},
                                         PlcCase{"HostName", "localhost", true, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

struct WrCase {
  const char* name;
  const char* device;
  int baud;
  char parity;
  bool created;
  const char* message;
};

class CreateWr : public testing::TestWithParam<WrCase> {};

TEST_P(CreateWr, ChecksNameRateAndParity) {
  const WrCase& c = GetParam();
  CaptureStderr();
  OwnedHandle h(CreateWrDevice(c.device, c.baud, c.parity, 8, 1));
  EXPECT_EQ(GetCapturedStderr(), c.message);
  EXPECT_EQ(h != nullptr, c.created);
  EXPECT_EQ(DestroyDevice(h.release()), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CreateWr,
    testing::Values(
        // The name is checked before the rate: only one message.
        WrCase{"EmptyNameZeroBaud", "", 0, 'N', false, "The device string is empty\n"},
        WrCase{"NullName", nullptr, 9600, 'N', false, "The device string is empty\n"},
        WrCase{"ZeroBaud", "/dev/null", 0, 'N', false, "The baud rate value must not be zero\n"},
        WrCase{"LowerCaseParity", "/dev/null", 9600, 'n', false, ""},
        WrCase{"OtherParity", "/dev/null", 9600, 'X', false, ""},
        WrCase{"None", "/dev/null", 9600, 'N', true, ""},
        WrCase{"Even", "/dev/null", 19200, 'E', true, ""},
        WrCase{"Odd", "/dev/null", 1234567, 'O', true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NullHandle, RefusesEverythingAndWritesNothing) {
  EXPECT_EQ(ConnectDevice(nullptr), -1);
  EXPECT_EQ(Disconnect(nullptr), 1);
  EXPECT_EQ(DestroyDevice(nullptr), 1);
  unsigned short w = 0x5A5A, v = 0x5A5A, words[4] = {1, 2, 3, 4};
  unsigned short block[3] = {1, 100, 200};
  EXPECT_EQ(ReadVcc(nullptr, &w), -1);
  EXPECT_EQ(ReadWeight(nullptr, &w), -1);
  EXPECT_EQ(ReadDatas(nullptr, words, 4), -1);
  EXPECT_EQ(ReadState(nullptr, &v, &w), -1);
  EXPECT_EQ(ResponseState(nullptr, 1), -1);
  EXPECT_EQ(UploadData(nullptr, block, 3), -1);
  EXPECT_EQ(WriteParams(nullptr, 1, 2, 3, 4, 5), -1);
  EXPECT_EQ(SendCommands(nullptr, 4, 9, 1, 0), -1);
  EXPECT_EQ(w, 0x5A5A);
  EXPECT_EQ(v, 0x5A5A);
  EXPECT_EQ(words[0], 1);
  EXPECT_EQ(block[0], 1);
  EXPECT_EQ(block[1], 100);
}

class Lifecycle : public LinkTest {};

TEST_P(Lifecycle, ReconnectsAfterDisconnect) {
  unsigned short w = 0;
  device_->set_register(0, 42);
  EXPECT_EQ(ReadVcc(handle_, &w), 1);
  EXPECT_EQ(Disconnect(handle_), 1);
  EXPECT_EQ(Disconnect(handle_), 1);  // nothing left to close
  EXPECT_EQ(ConnectDevice(handle_), 0);
  EXPECT_EQ(ReadVcc(handle_, &w), 1);
  EXPECT_EQ(w, 42);
  if (tcp()) {
    EXPECT_EQ(device_->connections_accepted(), 2);
  }
}

TEST_P(Lifecycle, NullOutputPointersSendNothing) {
  EXPECT_EQ(ReadVcc(handle_, nullptr), -1);
  EXPECT_EQ(ReadWeight(handle_, nullptr), -1);
  EXPECT_EQ(ReadDatas(handle_, nullptr, 3), -1);
  unsigned short w = 0;
  EXPECT_EQ(ReadState(handle_, nullptr, &w), -1);
  EXPECT_EQ(ReadState(handle_, &w, nullptr), -1);
  EXPECT_EQ(UploadData(handle_, nullptr, 3), -1);
  EXPECT_TRUE(requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Links, Lifecycle, testing::ValuesIn(available_links()), link_name);

TEST(TcpLifecycle, ConnectingAnOpenHandleReplacesItsLink) {
  auto device = testdevice::Device::tcp();
  OwnedHandle h(CreatePlcDevice("127.0.0.1", device->port()));
  ASSERT_EQ(ConnectDevice(h), 0);
  ASSERT_EQ(ConnectDevice(h), 0);
  unsigned short w = 0;
  EXPECT_EQ(ReadVcc(h, &w), 1);
  EXPECT_EQ(device->connections_accepted(), 2);
  // The first link was closed, not leaked.
  for (int i = 0; i < 100 && device->open_connections() != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(device->open_connections(), 1);
}

TEST(TcpLifecycle, OnlyThePortsLow16BitsCount) {
  auto device = testdevice::Device::tcp();
  OwnedHandle h(CreatePlcDevice("127.0.0.1", 0x70000 | device->port()));
  ASSERT_EQ(ConnectDevice(h), 0);
}

TEST(TcpLifecycle, DestroyingAConnectedHandleClosesItsLink) {
  auto device = testdevice::Device::tcp();
  OwnedHandle h(CreatePlcDevice("127.0.0.1", device->port()));
  ASSERT_EQ(ConnectDevice(h), 0);
  unsigned short w = 0;
  ASSERT_EQ(ReadVcc(h, &w), 1);
  // Without Disconnect: destroying the handle closes its link.
  EXPECT_EQ(DestroyDevice(h.release()), 1);
  for (int i = 0; i < 100 && device->open_connections() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(device->open_connections(), 0);
}

TEST(TcpConnect, RefusedConnectionFailsAfterThePauseAndNoLater) {
  auto device = testdevice::Device::tcp();
  const uint16_t port = device->port();
  device->go_away();
  OwnedHandle h(CreatePlcDevice("127.0.0.1", port));
  const auto start = Clock::now();
  EXPECT_EQ(ConnectDevice(h), -1);
  const double took = seconds_since(start);
  // Even on loopback the connection is under way at first (it does not
  // fail at once), so the 300 ms pause comes before the refusal is seen;
  // the refusal then ends the wait at once, well short of the pause plus
  // the 0.5 s time-out.
  EXPECT_GE(took, 0.29);
  EXPECT_LT(took, 0.7);
  // The handle stays usable.
  device->come_back();
  EXPECT_EQ(ConnectDevice(h), 0);
}

TEST(TcpConnect, UnansweringPeerFailsAfterPauseAndTimeout) {
  testdevice::UnansweringPeer peer;
  OwnedHandle h(CreatePlcDevice("127.0.0.1", peer.port()));
  const auto start = Clock::now();
  EXPECT_EQ(ConnectDevice(h), -1);
  const double took = seconds_since(start);
  // 300 ms pause plus the 0.5 s response time-out.
  EXPECT_GE(took, 0.79);
  EXPECT_LT(took, 1.5);
}

}  // namespace
}  // namespace fieldlink::test
