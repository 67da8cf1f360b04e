// Link details that need POSIX facilities to observe: the serial line's
// settings as the pseudo-terminal sees them.
#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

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

}  // namespace
}  // namespace fieldlink::test
