// The TCP connection step on Windows: a peer that never answers costs the
// 300 ms pause plus the 0.5 s response time-out, never less than the pause.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>

#include "fieldlink.h"

namespace {

// A listener whose backlog is full: further connection attempts get no
// answer (their SYNs are dropped), as from a host that is not there.
class UnansweringPeer {
 public:
  UnansweringPeer() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 0);
    int len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    for (SOCKET& s : fillers_) {
      s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      u_long nonblocking = 1;
      ioctlsocket(s, FIONBIO, &nonblocking);
      connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    Sleep(50);
  }
  ~UnansweringPeer() {
    for (SOCKET s : fillers_) closesocket(s);
    closesocket(listener_);
    WSACleanup();
  }
  int port() const { return port_; }

 private:
  SOCKET listener_ = INVALID_SOCKET;
  SOCKET fillers_[2] = {INVALID_SOCKET, INVALID_SOCKET};
  int port_ = 0;
};

TEST(TcpConnect, UnansweringPeerFailsAfterPauseAndTimeout) {
  UnansweringPeer peer;
  DeviceHandle h = CreatePlcDevice("127.0.0.1", peer.port());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ConnectDevice(h), -1);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, 0.78);
  EXPECT_LT(took, 1.5);
  DestroyDevice(h);
}

}  // namespace
