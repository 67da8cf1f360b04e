#include "fieldlink/unanswering_peer.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "net.h"

namespace fieldlink::testdevice {

struct UnansweringPeer::Sockets {
  net::Startup startup;
  net::Handle listener = net::kInvalid;
  net::Handle fillers[2] = {net::kInvalid, net::kInvalid};

  ~Sockets() {
    for (net::Handle s : fillers)
      if (s != net::kInvalid) net::close_socket(s);
    if (listener != net::kInvalid) net::close_socket(listener);
  }
};

UnansweringPeer::UnansweringPeer() : sockets_(std::make_unique<Sockets>()) {
  std::string error;
  // A backlog of 0 leaves room for one pending connection; two connection
  // attempts that are never accepted fill the queue.
  sockets_->listener = net::listen_tcp("127.0.0.1", 0, error, 0);
  if (sockets_->listener == net::kInvalid) throw std::runtime_error("testdevice: " + error);
  port_ = net::local_port(sockets_->listener);
  for (net::Handle& s : sockets_->fillers) s = net::start_connect(port_);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

UnansweringPeer::~UnansweringPeer() = default;

}  // namespace fieldlink::testdevice
