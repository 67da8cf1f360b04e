// Every TCP handle holds one start-up of the Windows socket layer from its
// creation to DestroyDevice; a failed creation holds none.
#include <gtest/gtest.h>
#include <winsock2.h>

#include <vector>

#include "fieldlink.h"

namespace {

// How many start-ups the process holds: release them all, counting, then
// take them again.
int held_startups() {
  int held = 0;
  while (WSACleanup() == 0) ++held;
  for (int i = 0; i < held; ++i) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  return held;
}

// A loopback port that nobody listens on: one the system has just given out
// and taken back (a fixed port may be taken by anything else on the machine).
int unused_port() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof at;
  bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at);
  getsockname(s, reinterpret_cast<sockaddr*>(&at), &length);
  closesocket(s);
  WSACleanup();
  return ntohs(at.sin_port);
}

TEST(SocketLayer, OneStartupPerLiveTcpHandle) {
  const int port = unused_port();
  ASSERT_NE(port, 0);
  const int baseline = held_startups();
  std::vector<DeviceHandle> handles;
  for (int i = 0; i < 3; ++i) handles.push_back(CreatePlcDevice("127.0.0.1", port));
  testing::internal::CaptureStderr();
  EXPECT_EQ(CreatePlcDevice("", port), nullptr);
  EXPECT_EQ(CreatePlcDevice("1234567890123456", port), nullptr);
  testing::internal::GetCapturedStderr();
  DeviceHandle serial = CreateWrDevice("COM9", 9600, 'N', 8, 1);
  ASSERT_NE(serial, nullptr);
  EXPECT_EQ(held_startups(), baseline + 3);

  // Connecting (here: refused) takes no start-up of its own.
  EXPECT_EQ(ConnectDevice(handles[0]), -1);
  EXPECT_EQ(held_startups(), baseline + 3);

  DestroyDevice(handles[0]);
  EXPECT_EQ(held_startups(), baseline + 2);
  DestroyDevice(serial);
  EXPECT_EQ(held_startups(), baseline + 2);
  DestroyDevice(handles[1]);
  DestroyDevice(handles[2]);
  EXPECT_EQ(held_startups(), baseline);
}

}  // namespace
