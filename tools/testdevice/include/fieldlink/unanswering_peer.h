// A TCP peer on loopback that never answers a connection attempt: a
// listener whose accept queue is full, so that the SYN of any further
// connection is dropped, as from a host that is not there.
#pragma once

#include <cstdint>
#include <memory>

namespace fieldlink::testdevice {

class UnansweringPeer {
 public:
  // Throws std::runtime_error if the listener cannot be set up.
  UnansweringPeer();
  ~UnansweringPeer();
  UnansweringPeer(const UnansweringPeer&) = delete;
  UnansweringPeer& operator=(const UnansweringPeer&) = delete;

  uint16_t port() const { return port_; }

 private:
  struct Sockets;
  std::unique_ptr<Sockets> sockets_;
  uint16_t port_ = 0;
};

}  // namespace fieldlink::testdevice
