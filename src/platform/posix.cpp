// POSIX side of the platform layer (Linux). Every wait is a poll(): select()
// cannot watch a descriptor at or above FD_SETSIZE, and a host process may
// well hold more than a thousand descriptors before it opens a link.
#include <arpa/inet.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <thread>

#include "platform/platform.h"

namespace fieldlink::platform {
namespace {

// The one place where errno becomes a condition.
IoError from_errno(int error) noexcept {
  switch (error) {
    case 0:
      return IoError::none;
    case EBADF:
    case ENOTSOCK:
      return IoError::not_socket;
    case ENETDOWN:
      return IoError::network_down;
    case ENETRESET:
      return IoError::network_reset;
    case ECONNABORTED:
      return IoError::connection_aborted;
    case ECONNRESET:
      return IoError::connection_reset;
    case ENOTCONN:
      return IoError::not_connected;
    case ESHUTDOWN:
      return IoError::shut_down;
    case ETIMEDOUT:
      return IoError::connection_timed_out;
    case EHOSTUNREACH:
    case ENETUNREACH:
      return IoError::host_unreachable;
    case ECONNREFUSED:
      return IoError::connection_refused;
    case EPIPE:
      return IoError::broken_pipe;
    case EAGAIN:
      return IoError::would_block;
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return IoError::no_such_device;
    case EACCES:
    case EPERM:
      return IoError::permission_denied;
    default:
      return IoError::other;
  }
}

IoResult failed_call() noexcept { return {0, from_errno(errno)}; }

// Waits for `events` on one descriptor; EINTR goes on waiting for what is
// left of the time. none, timed_out or the failure's condition.
IoError wait_for(int fd, short events, Micros timeout) noexcept {
  using Clock = std::chrono::steady_clock;
  pollfd p{fd, events, 0};
  Micros left = std::max(Micros(0), timeout);
  // The clock is read only when a signal cuts the wait short.
  Clock::time_point deadline{};
  for (;;) {
    const timespec ts{static_cast<time_t>(left.count() / 1000000),
                      static_cast<long>(left.count() % 1000000) * 1000};
    const int rc = ppoll(&p, 1, &ts, nullptr);
    if (rc > 0) return (p.revents & POLLNVAL) ? IoError::not_socket : IoError::none;
    if (rc == 0) return IoError::timed_out;
    if (errno != EINTR) return from_errno(errno);
    if (deadline == Clock::time_point{}) deadline = Clock::now() + left;
    left = std::max(Micros(0), std::chrono::duration_cast<Micros>(deadline - Clock::now()));
  }
}

// A socket whose connection completed: none when its peer is another
// socket; self_connected when both ends are one address and port (the
// system picked the destination port as the source port, and the SYN met
// itself); the error when it has no peer at all.
IoError check_peer(int fd) noexcept {
  sockaddr_in local{}, peer{};
  socklen_t local_len = sizeof local, peer_len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) < 0) return from_errno(errno);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) < 0)
    return from_errno(errno);
  const bool same =
      local.sin_port == peer.sin_port && local.sin_addr.s_addr == peer.sin_addr.s_addr;
  return same ? IoError::self_connected : IoError::none;
}

}  // namespace

SocketLayer::SocketLayer() noexcept : started_(true) {}
SocketLayer::~SocketLayer() = default;

Connection tcp_connect(const char* ip, std::uint16_t port,
                       std::chrono::milliseconds wait) noexcept {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return {kNoHandle, from_errno(errno)};
  auto fail = [fd](IoError error) {
    close(fd);
    return Connection{kNoHandle, error};
  };
  const int one = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0)
    return fail(from_errno(errno));
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(from_errno(errno));

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, ip, &addr.sin_addr) != 1) return fail(IoError::other);
  // Connected, the socket blocks again, so that a reply can be awaited and
  // read in one call (socket_receive_within); every other call on it asks
  // not to wait.
  const auto connected = [&]() -> Connection {
    if (const IoError e = check_peer(fd); e != IoError::none) return fail(e);
    if (fcntl(fd, F_SETFL, flags) < 0) return fail(from_errno(errno));
    return {fd};
  };
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return connected();
  if (errno != EINPROGRESS && errno != EAGAIN) return fail(from_errno(errno));

  sleep_for(std::chrono::milliseconds(300));
  // POLLOUT when the connection completes; POLLERR/POLLHUP end the wait at
  // once when it fails.
  const IoError waited = wait_for(fd, POLLOUT, std::chrono::duration_cast<Micros>(wait));
  if (waited == IoError::timed_out) return fail(IoError::connection_timed_out);
  if (waited != IoError::none) return fail(waited);
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return fail(from_errno(errno));
  if (err != 0) return fail(from_errno(err));
  return connected();
}

IoResult socket_send(Handle socket, std::span<const std::uint8_t> bytes) noexcept {
  ssize_t n;
  do {
    n = send(static_cast<int>(socket), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return failed_call();
  return {static_cast<std::size_t>(n)};
}

IoError socket_wait_readable(Handle socket, Micros timeout) noexcept {
  return wait_for(static_cast<int>(socket), POLLIN, timeout);
}

IoResult socket_receive(Handle socket, std::span<std::uint8_t> room) noexcept {
  ssize_t n;
  do {
    n = recv(static_cast<int>(socket), room.data(), room.size(), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return failed_call();
  if (n == 0) return {0, IoError::closed};
  return {static_cast<std::size_t>(n)};
}

IoResult socket_receive_within(Handle socket, std::span<std::uint8_t> room, Micros timeout,
                               Micros& armed) noexcept {
  const int fd = static_cast<int>(socket);
  // A time-out of zero would mean none at all to the socket.
  timeout = std::max(timeout, Micros(1));
  if (timeout != armed) {
    const timeval tv{static_cast<time_t>(timeout.count() / 1000000),
                     static_cast<suseconds_t>(timeout.count() % 1000000)};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) return failed_call();
    armed = timeout;
  }
  const ssize_t n = recv(fd, room.data(), room.size(), 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, IoError::timed_out};
    if (errno == EINTR) return {0, IoError::would_block};
    return failed_call();
  }
  if (n == 0) return {0, IoError::closed};
  return {static_cast<std::size_t>(n)};
}

void socket_discard_input(Handle socket) noexcept {
  std::uint8_t sink[260];
  // Bounded: a peer that keeps sending cannot hold the request here.
  for (int i = 0; i < 64; ++i) {
    if (recv(static_cast<int>(socket), sink, sizeof sink, MSG_DONTWAIT) <= 0 && errno != EINTR)
      return;
  }
}

void socket_close(Handle socket) noexcept {
  if (socket != kNoHandle) close(static_cast<int>(socket));
}

std::string serial_device_name(const char* name) { return name; }

Handle serial_port_of(modbus_t* ctx) noexcept { return modbus_get_socket(ctx); }

bool set_exact_baud(modbus_t* ctx, int baud) noexcept {
  const int fd = modbus_get_socket(ctx);
  if (fd < 0 || baud <= 0) return false;
  // termios2 with BOTHER takes any rate as a number, not one of the Bxxx
  // constants.
  termios2 tio{};
  if (ioctl(fd, TCGETS2, &tio) < 0) return false;
  tio.c_cflag &= ~CBAUD;
  tio.c_cflag |= BOTHER;
  tio.c_cflag &= ~(CBAUD << IBSHIFT);
  tio.c_cflag |= BOTHER << IBSHIFT;
  tio.c_ispeed = static_cast<speed_t>(baud);
  tio.c_ospeed = static_cast<speed_t>(baud);
  return ioctl(fd, TCSETS2, &tio) == 0;
}

IoResult serial_write(Handle port, std::span<const std::uint8_t> bytes) noexcept {
  ssize_t n;
  do {
    n = write(static_cast<int>(port), bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return failed_call();
  return {static_cast<std::size_t>(n)};
}

IoResult serial_read(Handle port, std::span<std::uint8_t> room, std::size_t /*expected*/,
                     Micros timeout) noexcept {
  const int fd = static_cast<int>(port);
  if (const IoError waited = wait_for(fd, POLLIN, timeout); waited != IoError::none)
    return {0, waited};
  ssize_t n;
  do {
    n = read(fd, room.data(), room.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return failed_call();
  // Readable but nothing to read: the line has hung up.
  if (n == 0) return {0, IoError::closed};
  return {static_cast<std::size_t>(n)};
}

std::size_t serial_pending(Handle port) noexcept {
  int n = 0;
  if (ioctl(static_cast<int>(port), FIONREAD, &n) < 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

void sleep_for(std::chrono::milliseconds duration) noexcept {
  std::this_thread::sleep_for(duration);
}

void write_stdout(const void* bytes, std::size_t size) noexcept {
  std::fwrite(bytes, 1, size, stdout);
  std::fflush(stdout);
}

std::string environment_variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

IoError last_error() noexcept { return from_errno(errno); }

struct TraceOutput {
  int fd;
};

TraceOutput* open_trace(const std::string& path) noexcept {
  if (path == "stderr") return new (std::nothrow) TraceOutput{STDERR_FILENO};
  // O_APPEND: every write lands whole at the end of the file, whoever else
  // writes to it. O_NONBLOCK: a FIFO with no reader neither holds the open
  // nor, later, a write.
  constexpr int kFlags = O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK;
  int fd = open(path.c_str(), O_WRONLY | kFlags, 0644);
  struct stat st {};
  const bool fifo = fd >= 0 ? fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) : errno == ENXIO;
  if (fifo) {
    // Held open for reading too: a FIFO without a reader cannot be opened
    // for writing alone, and one whose reader goes away would raise SIGPIPE
    // at the next line.
    if (fd >= 0) close(fd);
    fd = open(path.c_str(), O_RDWR | kFlags, 0644);
  }
  if (fd < 0) return nullptr;
  auto* output = new (std::nothrow) TraceOutput{fd};
  if (output == nullptr) close(fd);
  return output;
}

bool write_line(TraceOutput& trace, std::span<const char> line) noexcept {
  const int fd = trace.fd;
  // Asked first for a descriptor the trace did not open itself (standard
  // error): a pipe that has room for a line takes it whole without waiting.
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return false;
  ssize_t n;
  do {
    n = write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(line.size());
}

}  // namespace fieldlink::platform
