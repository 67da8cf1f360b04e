// Winsock 2 for the TCP device.
#define FD_SETSIZE 1024  // before winsock2.h: how many sockets an fd_set holds
#include <winsock2.h>
#include <ws2tcpip.h>

#include <memory>
#include <string>

#include "net.h"

namespace fieldlink::testdevice::net {
namespace {

// Gives the TCP device its listeners, connections and wake-up sockets over Winsock, plus a wait()
// built on select(). A Startup has to exist before the other calls and outlive them, because
// Winsock works only between WSAStartup and WSACleanup. Each socket created or accepted here is
// marked as not inherited. Errors come from WSAGetLastError(), not errno, and are mapped to
// kInvalid, an Accepted value or a negative count. wait() rebuilds its sets from the caller's
// watches on each call and keeps nothing between calls.
SOCKET sock(Handle h) { return static_cast<SOCKET>(h); }

// Must run before any further Winsock call, such as closesocket(), which can replace the stored
// error.
std::string last_error(const char* what) {
  return std::string(what) + ": Winsock error " + std::to_string(WSAGetLastError());
}

// Sockets are inheritable by default on Windows; a test that starts a child
// process must not hand it the device's sockets.
void not_inherited(SOCKET s) {
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

Startup::Startup() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
}

Startup::~Startup() { WSACleanup(); }

const int kMaxBacklog = SOMAXCONN;

Handle listen_tcp(const std::string& address, uint16_t port, std::string& error, int backlog) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    error = "not a numeric IPv4 address: " + address;
    return kInvalid;
  }
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    error = last_error("socket");
    return kInvalid;
  }
  not_inherited(s);
  const BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  // FIONBIO is set on the listener before it is returned, so accept_connection() gets
  // WSAEWOULDBLOCK instead of blocking when no client is pending.
  u_long non_blocking = 1;
  if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s, backlog) != 0 || ::ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
    error = last_error("bind/listen");
    ::closesocket(s);
    return kInvalid;
  }
  return static_cast<Handle>(s);
}

// Binds without listening, so the port is occupied but takes no connections. A fresh socket is
// used for each pass, and address reuse is tried only after the plain bind has failed.
Handle hold_port(const std::string& address, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return kInvalid;
  for (const BOOL reuse : {FALSE, TRUE}) {
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return kInvalid;
    not_inherited(s);
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      return static_cast<Handle>(s);
    }
    ::closesocket(s);
  }
  return kInvalid;
}

// Reads the port back from the bound socket, which is how a caller that asked for port 0 learns
// the number. 0 stands for failure.
uint16_t local_port(Handle socket) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (::getsockname(sock(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

Accepted accept_connection(Handle listener, Handle& accepted) {
  SOCKET s;
  do {
    s = ::accept(sock(listener), nullptr, nullptr);
  } while (s == INVALID_SOCKET && WSAGetLastError() == WSAECONNRESET);  // gone while waiting
  if (s == INVALID_SOCKET) {
    const int error = WSAGetLastError();
    // An empty queue is the normal end of an accept loop, kept apart from a shortage of sockets or
    // buffers and from real failures.
    if (error == WSAEWOULDBLOCK) return Accepted::none_pending;
    if (error == WSAEMFILE || error == WSAENOBUFS) return Accepted::out_of_descriptors;
    return Accepted::failed;
  }
  not_inherited(s);
  // Accepted sockets inherit the listener's non-blocking mode.
  const BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  accepted = static_cast<Handle>(s);
  return Accepted::one;
}

// Winsock has no per-process descriptor table to run out of in the same
// way; the device pauses listening instead.
Handle spare_descriptor() { return kInvalid; }
// Always false: no client is turned away and the listener and spare stay untouched.
bool refuse_pending(Handle, Handle&) { return false; }
void close_spare(Handle) {}

// The same limit that wait() checks, so a set that refuses to grow past it, 1024 here, can be
// waited on.
std::size_t max_waitable() { return FD_SETSIZE; }

Handle start_connect(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kInvalid;
  not_inherited(s);
  // Non-blocking mode has to be set before connect(), which would otherwise hold the caller until
  // the handshake ends. The handle is returned while the attempt may still be running.
  u_long non_blocking = 1;
  ::ioctlsocket(s, FIONBIO, &non_blocking);
  ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  return static_cast<Handle>(s);
}

// The socket is connected to its own address: port 0 in bind() lets the system choose,
// getsockname() fills in the choice, and connect() uses it. A byte from poke() then makes this
// same socket readable. Non-blocking mode is needed by drain(), which reads until recv() has
// nothing left.
Handle wake_socket(std::string& error) {
  const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) {
    error = last_error("socket");
    return kInvalid;
  }
  not_inherited(s);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  u_long non_blocking = 1;
  if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
    error = last_error("wake-up socket");
    ::closesocket(s);
    return kInvalid;
  }
  return static_cast<Handle>(s);
}

void poke(Handle wake) {
  const char byte = 1;
  ::send(sock(wake), &byte, 1, 0);
}

// The loop takes all queued pokes, so several of them cost one wake-up.
void drain(Handle wake) {
  char buffer[64];
  while (::recv(sock(wake), buffer, sizeof buffer, 0) > 0) {
  }
}

// SOCKET_ERROR is -1, so errors other than WSAEWOULDBLOCK come out as -1; 0 means the peer closed
// its side.
long receive(Handle socket, uint8_t* buffer, std::size_t size) {
  const int n = ::recv(sock(socket), reinterpret_cast<char*>(buffer), static_cast<int>(size), 0);
  if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) return kWouldBlock;
  return n;
}

long send_some(Handle socket, const uint8_t* data, std::size_t size) {
  const int n =
      ::send(sock(socket), reinterpret_cast<const char*>(data), static_cast<int>(size), 0);
  // A full send buffer gives 0, not an error, so the caller can retry the same bytes once the
  // socket is writable.
  if (n == SOCKET_ERROR) return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
  return n;
}

void close_socket(Handle socket) {
  if (socket != kInvalid) ::closesocket(sock(socket));
}

void reset_socket(Handle socket) {
  if (socket == kInvalid) return;
  // With linger on and a zero timeout, closesocket() aborts the connection with RST and discards
  // unsent data.
  const linger hard{1, 0};
  ::setsockopt(sock(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
               sizeof hard);
  ::closesocket(sock(socket));
}

// ready[i] answers watches[i], and the poller over select() relies on that order to find its keys.
// The result is sized before anything can fail, so its length matches even when false is returned.
bool wait(const std::vector<Watch>& watches, std::vector<Ready>& ready, int timeout_ms) {
  ready.assign(watches.size(), Ready{});
  // FD_SET ignores a socket that no longer fits, so a larger list would leave some unwatched
  // without notice.
  if (watches.size() > FD_SETSIZE) return false;
  // fd_set is large with this FD_SETSIZE: keep the three off the stack.
  auto sets = std::make_unique<fd_set[]>(3);
  fd_set& readable = sets[0];
  fd_set& writable = sets[1];
  fd_set& failed = sets[2];
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  for (const auto& w : watches) {
    if (w.read) FD_SET(sock(w.socket), &readable);
    if (w.write) FD_SET(sock(w.socket), &writable);
    // Added whatever the interest is: Winsock reports a failed non-blocking connect in this third
    // set, not as writable.
    FD_SET(sock(w.socket), &failed);
  }
  // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  // Winsock ignores the first argument. select() leaves only the ready sockets in the sets, which
  // FD_ISSET then tests.
  if (::select(0, &readable, &writable, &failed, &tv) == SOCKET_ERROR) return false;
  for (std::size_t i = 0; i < watches.size(); ++i) {
    const SOCKET s = sock(watches[i].socket);
    ready[i] = {FD_ISSET(s, &readable) != 0, FD_ISSET(s, &writable) != 0,
                FD_ISSET(s, &failed) != 0};
  }
  return true;
}

}  // namespace fieldlink::testdevice::net
