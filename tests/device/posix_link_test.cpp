// Link details that need POSIX facilities to observe: the serial line's
// settings as the pseudo-terminal sees them, and the source port that the
// system picks for a TCP connection.
#include <arpa/inet.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "link_fixture.h"
#include "owned_handle.h"

namespace fieldlink::test {
namespace {

struct LineCase {
  const char* name;
  int baud;
  char parity;
  int data_bits;
  int stop_bits;
  bool two_stop_bits;
};

class SerialLine : public testing::TestWithParam<LineCase> {};

TEST_P(SerialLine, TakesTheHandlesSettings) {
  const LineCase& c = GetParam();
  auto device = testdevice::Device::rtu_pty();
  OwnedHandle h(
      CreateWrDevice(device->pty_path().c_str(), c.baud, c.parity, c.data_bits, c.stop_bits));
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ConnectDevice(h), 0);

  // The slave's line settings as anyone opening it sees them.
  int fd = open(device->pty_path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios2 tio{};
  ASSERT_EQ(ioctl(fd, TCGETS2, &tio), 0);
  close(fd);
  EXPECT_EQ(tio.c_ospeed, static_cast<speed_t>(c.baud));
  EXPECT_EQ(tio.c_ispeed, static_cast<speed_t>(c.baud));
  EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.two_stop_bits);
  // Linux keeps a pseudo-terminal at 8 data bits without parity whatever is
  // asked of it, so those two settings cannot be seen here.

  // And the device is reached at that rate.
  device->set_register(0, 7);
  unsigned short w = 0;
  EXPECT_EQ(ReadVcc(h, &w), 1);
  EXPECT_EQ(w, 7);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SerialLine,
    testing::Values(LineCase{"Standard", 9600, 'N', 8, 1, false},
                    // Rates that are no Bxxx constant reach the port unchanged.
                    LineCase{"Rate250000", 250000, 'E', 7, 2, true},
                    LineCase{"Rate31337", 31337, 'O', 6, 1, false},
                    LineCase{"FiveBits", 1200, 'N', 5, 1, false},
                    // Stop bits other than 1 mean 2.
                    LineCase{"NineDataBits", 19200, 'N', 9, 1, false},
                    LineCase{"ZeroStopBits", 19200, 'N', 8, 0, true},
                    // Only the low 8 bits count: 0x101 is one stop bit.
                    LineCase{"LowBitsOnly", 38400, 'E', 0x107, 0x101, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SerialLine, MissingDeviceFailsToConnect) {
  OwnedHandle h(CreateWrDevice("/dev/fieldlink-no-such-port", 9600, 'N', 8, 1));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ConnectDevice(h), -1);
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
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return a;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.connected = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  sockaddr_in from{};
  socklen_t len = sizeof from;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&from), &len) == 0)
    a.source = ntohs(from.sin_port);
  close(fd);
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
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
    close(fd);
    if (free) return port;
  }
}

// A connection to a port of 127.0.0.1 that nobody listens on, from that
// same port, meets itself (TCP's simultaneous open) and looks connected;
// the link would then take each request's echo for its reply. The system
// picks the source ports of successive connections to one destination a
// few ports apart: the test's own attempts walk it up to just below the
// port, then the handle connects, until the system has given the handle
// that very port.
TEST(TcpConnect, ConnectionToItselfIsRefused) {
  const uint16_t port = free_ephemeral_port();
  OwnedHandle h(CreatePlcDevice("127.0.0.1", port));
  ASSERT_NE(h, nullptr);
  bool met_itself = false;
  int handle_attempts = 0;
  const auto start = Clock::now();
  while (!met_itself && handle_attempts < 400 && seconds_since(start) < 120) {
    const Attempt a = attempt_connection(port);
    ASSERT_NE(a.source, 0) << std::strerror(errno);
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
