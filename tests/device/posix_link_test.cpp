// Link details that need POSIX facilities to observe: the serial line's
// settings as the pseudo-terminal sees them, and a TCP peer that never
// answers a connection attempt.
#include <arpa/inet.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link_fixture.h"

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
  DeviceHandle h =
      CreateWrDevice(device->pty_path().c_str(), c.baud, c.parity, c.data_bits, c.stop_bits);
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
  Disconnect(h);
  DestroyDevice(h);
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
  DeviceHandle h = CreateWrDevice("/dev/fieldlink-no-such-port", 9600, 'N', 8, 1);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ConnectDevice(h), -1);
  DestroyDevice(h);
}

// A listener whose backlog is full: further connection attempts get no
// answer at all (their SYNs are dropped), as from a host that is not there.
class UnansweringPeer {
 public:
  UnansweringPeer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 0);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Fill the accept queue without ever accepting.
    for (int i = 0; i < 2; ++i) {
      int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_[i] = s;
    }
    usleep(50 * 1000);
  }
  ~UnansweringPeer() {
    for (int s : fillers_) close(s);
    close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int fillers_[2] = {-1, -1};
  uint16_t port_ = 0;
};

TEST(TcpConnect, UnansweringPeerFailsAfterPauseAndTimeout) {
  UnansweringPeer peer;
  DeviceHandle h = CreatePlcDevice("127.0.0.1", peer.port());
  const auto start = Clock::now();
  EXPECT_EQ(ConnectDevice(h), -1);
  const double took = seconds_since(start);
  // 300 ms pause plus the 0.5 s response time-out.
  EXPECT_GE(took, 0.79);
  EXPECT_LT(took, 1.3);
  DestroyDevice(h);
}

}  // namespace
}  // namespace fieldlink::test
