// Windows side of the platform layer (32-bit DLL). Sockets wait in select()
// on one socket at a time: a Windows fd_set is an array of socket handles,
// not a bit set indexed by descriptor, so any socket value fits. Serial ports
// wait inside ReadFile, bounded by the port's COMMTIMEOUTS.

// winsock2.h before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format off
#include <windows.h>
// clang-format on
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/platform.h"

// The serial port handle of an RTU context lives in libmodbus's private
// backend data; this build compiles libmodbus from source, so its private
// headers (and the config.h it was built with) are at hand.
#include "modbus-private.h"
#include "modbus-rtu-private.h"

namespace fieldlink::platform {
namespace {

// The one place where a Windows error (socket or system) becomes a condition.
IoError from_windows_error(int error) noexcept {
  switch (error) {
    case 0:
      return IoError::none;
    case WSAENOTSOCK:
    case WSAEBADF:
    case ERROR_INVALID_HANDLE:
      return IoError::not_socket;
    case WSAENETDOWN:
      return IoError::network_down;
    case WSAENETRESET:
      return IoError::network_reset;
    case WSAECONNABORTED:
      return IoError::connection_aborted;
    case WSAECONNRESET:
      return IoError::connection_reset;
    case WSAENOTCONN:
      return IoError::not_connected;
    case WSAESHUTDOWN:
      return IoError::shut_down;
    case WSAETIMEDOUT:
      return IoError::connection_timed_out;
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
      return IoError::host_unreachable;
    case WSAECONNREFUSED:
      return IoError::connection_refused;
    case WSAEWOULDBLOCK:
      return IoError::would_block;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return IoError::no_such_device;
    case ERROR_ACCESS_DENIED:
      return IoError::permission_denied;
    default:
      return IoError::other;
  }
}

IoError last_socket_error() noexcept { return from_windows_error(WSAGetLastError()); }

SOCKET as_socket(Handle h) { return static_cast<SOCKET>(h); }
HANDLE as_port(Handle h) { return reinterpret_cast<HANDLE>(h); }

// Whether `path` names a pipe of this machine ("\\.\pipe\name").
bool names_local_pipe(const std::string& path) noexcept {
  return path.size() > 9 && (_strnicmp(path.c_str(), "\\\\.\\pipe\\", 9) == 0 ||
                             _strnicmp(path.c_str(), "\\\\?\\pipe\\", 9) == 0);
}

timeval to_timeval(Micros t) {
  const long long us = std::max<long long>(t.count(), 0);
  return {static_cast<long>(std::min<long long>(us / 1000000, LONG_MAX)),
          static_cast<long>(us % 1000000)};
}

// A socket whose connection completed: none when its peer is another
// socket; self_connected when both ends are one address and port (the
// system picked the destination port as the source port, and the SYN met
// itself); the error when it has no peer at all.
IoError check_peer(SOCKET s) noexcept {
  sockaddr_in local{}, peer{};
  int local_len = sizeof local, peer_len = sizeof peer;
  if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peer_len) == SOCKET_ERROR)
    return last_socket_error();
  if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &local_len) == SOCKET_ERROR)
    return last_socket_error();
  const bool same =
      local.sin_port == peer.sin_port && local.sin_addr.s_addr == peer.sin_addr.s_addr;
  return same ? IoError::self_connected : IoError::none;
}

}  // namespace

SocketLayer::SocketLayer() noexcept {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    std::fprintf(stderr, "WSAStartup() returned error code %d\n", static_cast<int>(GetLastError()));
    std::fprintf(stderr, "WSAStartup failed with error. \n");
    return;
  }
  started_ = true;
}

SocketLayer::~SocketLayer() {
  if (started_) WSACleanup();
}

Connection tcp_connect(const char* ip, std::uint16_t port,
                       std::chrono::milliseconds wait) noexcept {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return {kNoHandle, last_socket_error()};
  auto fail = [s](IoError error) {
    closesocket(s);
    return Connection{kNoHandle, error};
  };
  BOOL one = TRUE;
  if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one) ==
      SOCKET_ERROR)
    return fail(last_socket_error());
  u_long nonblocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonblocking) == SOCKET_ERROR) return fail(last_socket_error());

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, ip, &addr.sin_addr) != 1) return fail(IoError::other);
  // Connected: checked for a connection to itself first.
  const auto connected = [&]() -> Connection {
    if (const IoError e = check_peer(s); e != IoError::none) return fail(e);
    return {static_cast<Handle>(s)};
  };
  if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return connected();
  const int err = WSAGetLastError();
  if (err != WSAEWOULDBLOCK && err != WSAEINPROGRESS) return fail(from_windows_error(err));

  sleep_for(std::chrono::milliseconds(300));
  // Windows signals a failed connection attempt in the exception set, not
  // the write set: wait for either, so that an error ends the wait at once.
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s, &writable);
  FD_SET(s, &failed);
  timeval tv = to_timeval(std::chrono::duration_cast<Micros>(wait));
  const int rc = select(0, nullptr, &writable, &failed, &tv);
  if (rc == 0) return fail(IoError::connection_timed_out);
  if (rc < 0) return fail(last_socket_error());
  int so_error = 0;
  int len = sizeof so_error;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) == SOCKET_ERROR)
    return fail(last_socket_error());
  if (so_error != 0) return fail(from_windows_error(so_error));
  return connected();
}

IoResult socket_send(Handle socket, std::span<const std::uint8_t> bytes) noexcept {
  const int rc = send(as_socket(socket), reinterpret_cast<const char*>(bytes.data()),
                      static_cast<int>(bytes.size()), 0);
  if (rc == SOCKET_ERROR) return {0, last_socket_error()};
  return {static_cast<std::size_t>(rc)};
}

IoError socket_wait_readable(Handle socket, Micros timeout) noexcept {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(as_socket(socket), &readable);
  timeval tv = to_timeval(timeout);
  const int rc = select(0, &readable, nullptr, nullptr, &tv);
  if (rc > 0) return IoError::none;
  if (rc == 0) return IoError::timed_out;
  return last_socket_error();
}

IoResult socket_receive(Handle socket, std::span<std::uint8_t> room) noexcept {
  // The socket is non-blocking since the connection step.
  const int rc = recv(as_socket(socket), reinterpret_cast<char*>(room.data()),
                      static_cast<int>(room.size()), 0);
  if (rc == SOCKET_ERROR) return {0, last_socket_error()};
  if (rc == 0) return {0, IoError::closed};
  return {static_cast<std::size_t>(rc)};
}

IoResult socket_receive_within(Handle socket, std::span<std::uint8_t> room, Micros timeout,
                               Micros& /*armed*/) noexcept {
  // The socket stays non-blocking here: the wait, then the read.
  if (const IoError waited = socket_wait_readable(socket, timeout); waited != IoError::none)
    return {0, waited};
  return socket_receive(socket, room);
}

void socket_discard_input(Handle socket) noexcept {
  char sink[260];
  for (int i = 0; i < 64; ++i) {
    if (recv(as_socket(socket), sink, sizeof sink, 0) <= 0) return;
  }
}

void socket_close(Handle socket) noexcept {
  if (socket != kNoHandle) closesocket(as_socket(socket));
}

std::string serial_device_name(const char* name) {
  // "COM" (any case) and digits only: the device namespace form, which
  // CreateFile needs from COM10 on and accepts for every port.
  if (std::strlen(name) > 3 && _strnicmp(name, "COM", 3) == 0 &&
      std::all_of(name + 3, name + std::strlen(name),
                  [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }))
    return std::string("\\\\.\\") + name;
  return name;
}

Handle serial_port_of(modbus_t* ctx) noexcept {
  auto* rtu = static_cast<modbus_rtu_t*>(ctx->backend_data);
  return reinterpret_cast<Handle>(rtu->w_ser.fd);
}

bool set_exact_baud(modbus_t* ctx, int baud) noexcept {
  HANDLE port = as_port(serial_port_of(ctx));
  if (port == INVALID_HANDLE_VALUE || baud <= 0) return false;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(port, &dcb)) return false;
  dcb.BaudRate = static_cast<DWORD>(baud);
  return SetCommState(port, &dcb) != 0;
}

IoResult serial_write(Handle port, std::span<const std::uint8_t> bytes) noexcept {
  DWORD written = 0;
  if (!WriteFile(as_port(port), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
    return {0, from_windows_error(static_cast<int>(GetLastError()))};
  return {static_cast<std::size_t>(written)};
}

IoResult serial_read(Handle port, std::span<std::uint8_t> room, std::size_t expected,
                     Micros timeout) noexcept {
  // The read ends when `expected` bytes are in, when no further byte comes
  // for the whole wait, or when the wait is over.
  const long long ms = std::clamp<long long>((timeout.count() + 999) / 1000, 1, MAXDWORD - 1);
  COMMTIMEOUTS to{};
  to.ReadIntervalTimeout = static_cast<DWORD>(ms);
  to.ReadTotalTimeoutMultiplier = 0;
  to.ReadTotalTimeoutConstant = static_cast<DWORD>(ms);
  to.WriteTotalTimeoutMultiplier = 0;
  to.WriteTotalTimeoutConstant = 1000;
  HANDLE h = as_port(port);
  if (!SetCommTimeouts(h, &to)) return {0, from_windows_error(static_cast<int>(GetLastError()))};
  const DWORD want = static_cast<DWORD>(std::clamp<std::size_t>(expected, 1, room.size()));
  DWORD got = 0;
  if (!ReadFile(h, room.data(), want, &got, nullptr))
    return {0, from_windows_error(static_cast<int>(GetLastError()))};
  if (got == 0) return {0, IoError::timed_out};
  // What has come behind them is read with them, as POSIX reads whatever
  // has arrived: a reply's reader sees the bytes behind a reply without
  // asking the line again (the RTU link's out-of-step look relies on it).
  COMSTAT status{};
  DWORD errors = 0;
  if (got == want && got < room.size() && ClearCommError(h, &errors, &status) &&
      status.cbInQue > 0) {
    const DWORD more = static_cast<DWORD>(std::min<std::size_t>(status.cbInQue, room.size() - got));
    DWORD extra = 0;
    if (ReadFile(h, room.data() + got, more, &extra, nullptr)) got += extra;
  }
  return {static_cast<std::size_t>(got)};
}

std::size_t serial_pending(Handle port) noexcept {
  COMSTAT status{};
  DWORD errors = 0;
  if (!ClearCommError(as_port(port), &errors, &status)) return 0;
  return status.cbInQue;
}

void sleep_for(std::chrono::milliseconds duration) noexcept {
  Sleep(static_cast<DWORD>(std::clamp<long long>(duration.count(), 0, MAXDWORD - 1)));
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

std::string environment_variable(const char* name) {
  // The process environment itself, not the C runtime's copy of it: a host
  // may have set the variable with SetEnvironmentVariable after start-up.
  char small[MAX_PATH];
  DWORD size = GetEnvironmentVariableA(name, small, sizeof small);
  if (size == 0) return "";
  if (size < sizeof small) return std::string(small, size);
  std::string value(size, '\0');
  size = GetEnvironmentVariableA(name, value.data(), size);
  value.resize(size < value.size() ? size : 0);
  return value;
}

IoError last_error() noexcept { return from_windows_error(static_cast<int>(GetLastError())); }

// A named pipe that the trace opened is written overlapped: a line that
// the pipe has no room for (nobody reads it) stays under way in `line`
// while the call goes on, and the lines after it are dropped until it is
// through. Standard error (whatever the host made it) and files are
// written as they come. Never freed: the system may still complete a write
// into `overlapped` as the process ends, or after the library is unloaded.
struct TraceOutput {
  TraceOutput(HANDLE h, bool pipe) : handle(h), overlapped_pipe(pipe) {}
  HANDLE handle;
  bool overlapped_pipe;
  bool under_way = false;
  OVERLAPPED overlapped{};
  char line[1024] = {};
};

TraceOutput* open_trace(const std::string& path) noexcept {
  HANDLE h = INVALID_HANDLE_VALUE;
  const bool pipe = names_local_pipe(path);
  if (path == "stderr") {
    h = GetStdHandle(STD_ERROR_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
    return new (std::nothrow) TraceOutput(h, false);
  }
  if (pipe) {
    // CreateFile never waits: a named pipe without a server, or whose
    // instances are all taken, fails at once. A pipe is opened for writing:
    // on a pipe the append right is the right to make an instance, and
    // writes with it alone all fail.
    h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                    nullptr);
  } else {
    // Append-only access: every write lands whole at the end of the file.
    // Shared for reading, writing and deleting, so that the program that
    // reads the trace can also empty or remove the file.
    h = CreateFileA(path.c_str(), FILE_APPEND_DATA,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  auto* output = new (std::nothrow) TraceOutput(h, pipe);
  if (output == nullptr) CloseHandle(h);
  return output;
}

bool write_line(TraceOutput& trace, std::span<const char> line) noexcept {
  if (!trace.overlapped_pipe) {
    // A pipe's free room cannot be told from its write end (Windows lowers
    // what it reports by the size of a read waiting at the other end, so
    // that a pipe being read looks full): written as it comes.
    DWORD written = 0;
    return WriteFile(trace.handle, line.data(), static_cast<DWORD>(line.size()), &written,
                     nullptr) &&
           written == line.size();
  }
  if (trace.under_way) {
    if (!HasOverlappedIoCompleted(&trace.overlapped)) return false;
    trace.under_way = false;
  }
  if (line.size() > sizeof trace.line) return false;
  std::memcpy(trace.line, line.data(), line.size());
  trace.overlapped = OVERLAPPED{};
  if (WriteFile(trace.handle, trace.line, static_cast<DWORD>(line.size()), nullptr,
                &trace.overlapped))
    return true;
  if (GetLastError() != ERROR_IO_PENDING) return false;
  // Taken by the pipe, to be delivered when its reader makes room.
  trace.under_way = true;
  return true;
}

}  // namespace fieldlink::platform
