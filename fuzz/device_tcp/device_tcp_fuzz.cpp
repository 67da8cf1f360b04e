// Every device operation over Modbus TCP, with the fuzzer's input playing
// the device on the far end of a socket pair that the link gets at every
// (re)opening. What is driven and checked: ../device/host.h; how the device
// answers: ../device/peer.h.
#include <sys/socket.h>

#include <cstdint>

#include "device/tcp_link.h"
#include "host.h"

namespace fieldlink::fuzz {

namespace {

std::unique_ptr<device::Link> make_link(Peer& p, const bool& refuse) {
  auto& peer = static_cast<SocketPeer&>(p);
  auto link = device::TcpLink::create("127.0.0.1", 502);
  link->set_opener([&peer, &refuse](const std::string&, std::uint16_t, std::chrono::milliseconds) {
    if (refuse)
      return platform::Connection{platform::kNoHandle, platform::IoError::connection_refused};
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0)
      return platform::Connection{platform::kNoHandle, platform::IoError::other};
    peer.attach(ends[1]);
    return platform::Connection{ends[0]};
  });
  return link;
}

}  // namespace

const Target kTarget{Transport::tcp, kSocketTimeDivisor, kSocketMargin, new_socket_peer, make_link};

}  // namespace fieldlink::fuzz
