// Every device operation over Modbus RTU, with the fuzzer's input playing
// the device on the master side of a pseudo-terminal that the link gets (as
// its serial port, in raw mode) at every (re)opening. What is driven and
// checked: ../device/host.h; how the device answers: ../device/peer.h.
#include <fcntl.h>
#include <modbus.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "device/rtu_link.h"
#include "host.h"

namespace fieldlink::fuzz {
namespace {

// The far end of a fresh pseudo-terminal for `ctx`; the peer gets the master.
bool open_pty(modbus_t* ctx, SocketPeer& peer) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master < 0) return false;
  const char* name = grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
  // As libmodbus opens a serial port: non-blocking, raw.
  const int port = name ? open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) : -1;
  termios tio{};
  if (port < 0 || tcgetattr(port, &tio) != 0) {
    if (port >= 0) close(port);
    close(master);
    return false;
  }
  cfmakeraw(&tio);
  tcsetattr(port, TCSANOW, &tio);
  modbus_set_socket(ctx, port);
  peer.attach(master);
  return true;
}

std::unique_ptr<device::Link> make_link(Peer& p, const bool& refuse) {
  auto& peer = static_cast<SocketPeer&>(p);
  auto link = device::RtuLink::create("/dev/fuzz-peer", 115200, 'N', 8, 1);
  link->set_opener([&peer, &refuse](modbus_t* ctx) { return !refuse && open_pty(ctx, peer); });
  return link;
}

}  // namespace

const Target kTarget{Transport::rtu, kSocketTimeDivisor, kSocketMargin, new_socket_peer, make_link};

}  // namespace fieldlink::fuzz
