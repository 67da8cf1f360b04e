// Winsock 2 for the TCP device.
#define FD_SETSIZE 256  // before winsock2.h: the size of fd_set
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "net.h"

namespace fieldlink::testdevice::net {
namespace {

SOCKET sock(Handle h) { return static_cast<SOCKET>(h); }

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
  u_long non_blocking = 1;
  if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s, backlog) != 0 || ::ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
    error = last_error("bind/listen");
    ::closesocket(s);
    return kInvalid;
  }
  return static_cast<Handle>(s);
}

uint16_t local_port(Handle socket) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (::getsockname(sock(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

Handle accept_connection(Handle listener) {
  const SOCKET s = ::accept(sock(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return kInvalid;
  not_inherited(s);
  u_long blocking = 0;  // accepted sockets inherit the listener's non-blocking mode
  ::ioctlsocket(s, FIONBIO, &blocking);
  const BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  return static_cast<Handle>(s);
}

Handle start_connect(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kInvalid;
  not_inherited(s);
  u_long non_blocking = 1;
  ::ioctlsocket(s, FIONBIO, &non_blocking);
  ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  return static_cast<Handle>(s);
}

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

void drain(Handle wake) {
  char buffer[64];
  while (::recv(sock(wake), buffer, sizeof buffer, 0) > 0) {
  }
}

long receive(Handle socket, uint8_t* buffer, std::size_t size) {
  return ::recv(sock(socket), reinterpret_cast<char*>(buffer), static_cast<int>(size), 0);
}

bool send_all(Handle socket, const uint8_t* data, std::size_t size) {
  while (size > 0) {
    const int n =
        ::send(sock(socket), reinterpret_cast<const char*>(data), static_cast<int>(size), 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void close_socket(Handle socket) {
  if (socket != kInvalid) ::closesocket(sock(socket));
}

void reset_socket(Handle socket) {
  if (socket == kInvalid) return;
  const linger hard{1, 0};
  ::setsockopt(sock(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
               sizeof hard);
  ::closesocket(sock(socket));
}

bool wait_readable(const std::vector<Handle>& sockets, std::vector<bool>& ready, int timeout_ms) {
  ready.assign(sockets.size(), false);
  if (sockets.size() > FD_SETSIZE) return false;
  fd_set readable;
  fd_set failed;
  FD_ZERO(&readable);
  FD_ZERO(&failed);
  for (Handle h : sockets) {
    FD_SET(sock(h), &readable);
    FD_SET(sock(h), &failed);
  }
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  if (::select(0, &readable, nullptr, &failed, &tv) == SOCKET_ERROR) return false;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    ready[i] = FD_ISSET(sock(sockets[i]), &readable) || FD_ISSET(sock(sockets[i]), &failed);
  }
  return true;
}

}  // namespace fieldlink::testdevice::net
