// Windows side of the platform layer (32-bit DLL).

// winsock2.h before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format off
#include <windows.h>
// clang-format on
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "platform/platform.h"

// The serial port handle of an RTU context lives in libmodbus's private
// backend data; this build compiles libmodbus from source, so its private
// headers (and the config.h it was built with) are at hand.
#include "modbus-private.h"
#include "modbus-rtu-private.h"

namespace fieldlink::platform {

void clear_last_error() noexcept {
  errno = 0;
  WSASetLastError(0);
}

LinkError last_error(int /*fd*/) noexcept {
  // Socket calls report through WSAGetLastError and leave errno alone;
  // libmodbus itself sets errno for its own conditions (a reply time-out, a
  // peer that closed the connection, invalid data).
  switch (WSAGetLastError()) {
    case 0:
      break;
    case WSAENOTSOCK:
    case WSAEBADF:
      return LinkError::not_socket;
    case WSAENETDOWN:
      return LinkError::network_down;
    case WSAENETRESET:
      return LinkError::network_reset;
    case WSAECONNABORTED:
      return LinkError::connection_aborted;
    case WSAECONNRESET:
      return LinkError::connection_reset;
    case WSAENOTCONN:
      return LinkError::not_connected;
    case WSAESHUTDOWN:
      return LinkError::shut_down;
    case WSAETIMEDOUT:
      return LinkError::timed_out;
    case WSAEHOSTUNREACH:
      return LinkError::host_unreachable;
    case WSAEWOULDBLOCK:
      return LinkError::would_block;
    default:
      return LinkError::other;
  }
  switch (errno) {
    case 0:
      return LinkError::none;
    case ETIMEDOUT:
      return LinkError::reply_timeout;
    case ECONNRESET:
      return LinkError::connection_reset;
    case EBADF:
      return LinkError::not_socket;
    case EMBBADDATA:
      return LinkError::bad_data;
    default:
      return LinkError::other;
  }
}

bool start_socket_layer() noexcept {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    std::fprintf(stderr, "WSAStartup() returned error code %d\n", static_cast<int>(GetLastError()));
    std::fprintf(stderr, "WSAStartup failed with error. \n");
    return false;
  }
  return true;
}

void stop_socket_layer() noexcept { WSACleanup(); }

int tcp_connect(const char* ip, std::uint16_t port, std::chrono::milliseconds wait) noexcept {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return -1;
  auto fail = [s] {
    int saved = WSAGetLastError();
    closesocket(s);
    WSASetLastError(saved);
    return -1;
  };
  BOOL one = TRUE;
  if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one) ==
      SOCKET_ERROR)
    return fail();
  u_long nonblocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonblocking) == SOCKET_ERROR) return fail();

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, ip, &addr.sin_addr) != 1) {
    WSASetLastError(WSAEINVAL);
    return fail();
  }
  if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
    return static_cast<int>(s);
  int err = WSAGetLastError();
  if (err != WSAEWOULDBLOCK && err != WSAEINPROGRESS) return fail();

  sleep_for(std::chrono::milliseconds(300));
  // Windows signals a failed connection attempt in the exception set, not
  // the write set: wait for either, so that an error ends the wait at once.
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s, &writable);
  FD_SET(s, &failed);
  const long long wait_ms = wait.count();
  timeval tv{static_cast<long>(std::min<long long>(wait_ms / 1000, LONG_MAX)),
             static_cast<long>(wait_ms % 1000) * 1000};
  int rc = select(0, nullptr, &writable, &failed, &tv);
  if (rc <= 0) {
    if (rc == 0) WSASetLastError(WSAETIMEDOUT);
    return fail();
  }
  int so_error = 0;
  int len = sizeof so_error;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) == SOCKET_ERROR)
    return fail();
  if (so_error != 0) {
    WSASetLastError(so_error);
    return fail();
  }
  return static_cast<int>(s);
}

long tcp_send(int fd, const std::uint8_t* data, std::size_t size) noexcept {
  int rc =
      send(static_cast<SOCKET>(fd), reinterpret_cast<const char*>(data), static_cast<int>(size), 0);
  return rc == SOCKET_ERROR ? -1 : rc;
}

bool set_exact_baud(modbus_t* ctx, int baud) noexcept {
  auto* rtu = static_cast<modbus_rtu_t*>(ctx->backend_data);
  HANDLE port = rtu->w_ser.fd;
  if (port == INVALID_HANDLE_VALUE || baud <= 0) return false;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(port, &dcb)) return false;
  dcb.BaudRate = static_cast<DWORD>(baud);
  return SetCommState(port, &dcb) != 0;
}

std::string serial_device_name(const char* name) {
  const std::string text = name != nullptr ? name : "";
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const bool plain_com = text.size() > 3 && _strnicmp(text.c_str(), "COM", 3) == 0 &&
                         std::all_of(text.begin() + 3, text.end(), digit);
  return plain_com ? "\\\\.\\" + text : text;
}

void sleep_for(std::chrono::milliseconds duration) noexcept {
  Sleep(static_cast<DWORD>(duration.count()));
}

void write_stdout(const void* bytes, std::size_t size) noexcept {
  // In binary mode for the length of the write: text mode would turn the
  // line feed into CR LF, and the bytes must reach the console unchanged.
  std::fflush(stdout);
  const int fd = _fileno(stdout);
  if (fd < 0) return;
  const int mode = _setmode(fd, _O_BINARY);
  _write(fd, bytes, static_cast<unsigned>(size));
  if (mode != -1) _setmode(fd, mode);
}

}  // namespace fieldlink::platform
