// BSD sockets (Linux) for the TCP device.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net.h"

namespace fieldlink::testdevice::net {
namespace {

// Opens, accepts, reads, writes and closes IPv4 sockets for the TCP device, with a Handle carrying
// the plain file descriptor. Sockets handed out are non-blocking and close-on-exec, so calls
// return at once and the caller waits for readiness elsewhere. A listener feeds
// accept_connection(); when that reports out_of_descriptors, refuse_pending() can use the spare
// descriptor to turn a client away. A wake-up socket lets poke() end a wait, and drain() then
// empties it.
int fd(Handle h) { return static_cast<int>(h); }

}  // namespace

Startup::Startup() = default;
Startup::~Startup() = default;

const int kMaxBacklog = SOMAXCONN;

Handle listen_tcp(const std::string& address, uint16_t port, std::string& error, int backlog) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    error = "not a numeric IPv4 address: " + address;
    return kInvalid;
  }
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return kInvalid;
  }
  const int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s, backlog) != 0) {
    // The text is built before close(), which may overwrite errno.
    error = std::string("bind/listen: ") + std::strerror(errno);
    ::close(s);
    return kInvalid;
  }
  return s;
}

// Binds without listening, so the port is taken while connections to it are refused. The second
// pass, with SO_REUSEADDR, runs only if the plain bind fails, for instance because old connections
// on the port are still in TIME_WAIT.
Handle hold_port(const std::string& address, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return kInvalid;
  for (const int reuse : {0, 1}) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return kInvalid;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return s;
    ::close(s);
  }
  return kInvalid;
}

uint16_t local_port(Handle socket) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  // Tells the port the kernel chose when the socket was bound to port 0.
  return ntohs(addr.sin_port);
}

Accepted accept_connection(Handle listener, Handle& accepted) {
  int s;
  do {
    // A connection that was aborted while it waited is gone; take the next.
    s = ::accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  } while (s < 0 && (errno == EINTR || errno == ECONNABORTED || errno == EPROTO));
  if (s < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Accepted::none_pending;
    if (errno == EMFILE || errno == ENFILE) return Accepted::out_of_descriptors;
    return Accepted::failed;
  }
  // Without TCP_NODELAY a small reply could be held back until the peer acknowledges earlier data.
  const int on = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  accepted = s;
  return Accepted::one;
}

Handle spare_descriptor() {
  const int s = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return s < 0 ? kInvalid : s;
}

// Closing the spare frees the one slot that accept4() needs when the descriptor table is full. The
// client is accepted and closed at once, then the slot is taken again. The listener must be
// non-blocking, or an empty queue would block here. The spare can come back as kInvalid, and the
// next call then returns false.
bool refuse_pending(Handle listener, Handle& spare) {
  if (spare == kInvalid) return false;
  ::close(fd(spare));
  const int s = ::accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
  if (s >= 0) ::close(s);
  spare = spare_descriptor();
  return s >= 0;
}

void close_spare(Handle spare) {
  if (spare != kInvalid) ::close(fd(spare));
}

// The largest size_t: epoll has no fixed set size to respect.
std::size_t max_waitable() { return static_cast<std::size_t>(-1); }

Handle start_connect(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // On a non-blocking socket connect() usually returns with the handshake still under way, so the
  // handle says nothing yet about success.
  if (s < 0) return kInvalid;
  ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  return s;
}

// A UDP socket connected to itself: bind() to port 0 picks a port, getsockname() reads it back
// into addr, and connect() aims the socket at that address. What poke() sends therefore arrives on
// the same socket, and datagrams from other senders are filtered out.
Handle wake_socket(std::string& error) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return kInvalid;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    error = std::string("wake-up socket: ") + std::strerror(errno);
    ::close(s);
    return kInvalid;
  }
  return s;
}

void poke(Handle wake) {
  const uint8_t byte = 1;
  // The result can be ignored when the buffer is full, since unread bytes already make the socket
  // readable.
  [[maybe_unused]] const ssize_t n = ::send(fd(wake), &byte, 1, 0);
}

void drain(Handle wake) {
  uint8_t buffer[64];
  while (::recv(fd(wake), buffer, sizeof buffer, 0) > 0) {
  }
}

// Returns the byte count, 0 once the peer has closed its side, kWouldBlock when nothing has
// arrived, or -1 on other errors.
long receive(Handle socket, uint8_t* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = ::recv(fd(socket), buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kWouldBlock;
  return static_cast<long>(n);
}

long send_some(Handle socket, const uint8_t* data, std::size_t size) {
  ssize_t n;
  do {
    // MSG_NOSIGNAL: a peer that has gone must not raise SIGPIPE.
    n = ::send(fd(socket), data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // 0 means try again when writable; a positive result may be less than size, and the caller keeps
  // the rest.
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  return static_cast<long>(n);
}

void close_socket(Handle socket) {
  if (socket != kInvalid) ::close(fd(socket));
}

void reset_socket(Handle socket) {
  if (socket == kInvalid) return;
  // Linger on with zero seconds makes close() drop unsent data and send RST instead of the usual
  // FIN.
  const linger hard{1, 0};
  ::setsockopt(fd(socket), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd(socket));
}

}  // namespace fieldlink::testdevice::net
