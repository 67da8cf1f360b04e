// A TCP connection to a port of 127.0.0.1 that nobody listens on, made from
// that same port, meets itself (TCP's simultaneous open) and looks
// connected: a link over it would take each request's echo for its reply.
// The connection step must refuse it, on every platform.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstring>
#include <random>

#include "link_fixture.h"
#include "owned_handle.h"

namespace fieldlink::test {
namespace {

#ifdef _WIN32
using Socket = SOCKET;
void close_socket(Socket s) { closesocket(s); }
using AddressLength = int;
// The test's own sockets need a start-up of the socket layer.
struct SocketLayer {
  SocketLayer() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~SocketLayer() { WSACleanup(); }
};
#else
using Socket = int;
void close_socket(Socket s) { close(s); }
using AddressLength = socklen_t;
struct SocketLayer {
  ~SocketLayer() {}  // nothing to release
};
#endif

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// One blocking connection attempt to 127.0.0.1:`port` from a fresh socket:
// the source port the system picked for it (0 when none), and whether the
// attempt connected.
struct Attempt {
  uint16_t source = 0;
  bool connected = false;
};

Attempt attempt_connection(uint16_t port) {
  Attempt a;
  const Socket s = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in to = loopback(port);
  a.connected = connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  sockaddr_in from{};
  AddressLength length = sizeof from;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&from), &length) == 0)
    a.source = ntohs(from.sin_port);
  close_socket(s);
  return a;
}

// A port of the system's ephemeral range that nobody listens on now, of the
// parity that Linux gives the source ports of connections (that of the
// range's low end).
uint16_t free_ephemeral_port() {
  unsigned low = 32768, high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%u %u", &low, &high) != 2) low = 32768, high = 60999;
    std::fclose(f);
  }
  std::mt19937 random(std::random_device{}());
  for (;;) {
    const auto port = static_cast<uint16_t>(
        low + 2 * std::uniform_int_distribution<unsigned>(1, (high - low) / 2 - 1)(random));
    const Socket s = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in at = loopback(port);
    const bool free = bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
    close_socket(s);
    if (free) return port;
  }
}

// The system picks the source ports of successive connections to one
// destination a few ports apart: the test's own attempts walk it up to just
// below the port, then the handle connects, until the system has given the
// handle that very port.
TEST(TcpConnect, ConnectionToItselfIsRefused) {
  const SocketLayer layer;
  const uint16_t port = free_ephemeral_port();
  OwnedHandle h(CreatePlcDevice("127.0.0.1", port));
  ASSERT_NE(h, nullptr);
  // About one attempt of the handle in seven is given the port (some
  // seconds in all); the bounds stay well inside the test's time limit.
  bool met_itself = false;
  int handle_attempts = 0;
  const auto start = Clock::now();
  while (!met_itself && handle_attempts < 150 && seconds_since(start) < 60) {
    const Attempt a = attempt_connection(port);
    ASSERT_NE(a.source, 0);
    if (a.connected || a.source >= port || a.source + 16 < port) continue;
    ++handle_attempts;
    ASSERT_EQ(ConnectDevice(h), -1) << "attempt " << handle_attempts << ": connected to port "
                                    << port << ", where nobody listens";
    char text[FIELDLINK_ERROR_TEXT_SIZE];
    EXPECT_EQ(GetLastDeviceError(text, sizeof text), FIELDLINK_ERROR_CONNECTION_REFUSED);
    // Refused by the system, or by the link when it met itself.
    met_itself = std::strcmp(text, "connection refused (connected to itself)") == 0;
    if (!met_itself) {
      EXPECT_STREQ(text, "connection refused");
    }
  }
  EXPECT_TRUE(met_itself) << handle_attempts << " attempts of the handle in "
                          << seconds_since(start) << " s, none from port " << port;
}

}  // namespace
}  // namespace fieldlink::test
