// POSIX side of the platform layer (Linux).
#include <arpa/inet.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <thread>

#include "platform/platform.h"

namespace fieldlink::platform {
namespace {

bool connection_is_dead(int fd) {
  if (fd < 0) return true;
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, 0) < 0) return true;
  return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

}  // namespace

void clear_last_error() noexcept { errno = 0; }

LinkError last_error(int fd) noexcept {
  switch (errno) {
    case 0:
      return LinkError::none;
    case ETIMEDOUT:
      // libmodbus reports a reply that did not come in time as ETIMEDOUT,
      // just as the kernel reports a connection that timed out.
      return connection_is_dead(fd) ? LinkError::timed_out : LinkError::reply_timeout;
    case EBADF:
    case ENOTSOCK:
      return LinkError::not_socket;
    case ENETDOWN:
      return LinkError::network_down;
    case ENETRESET:
      return LinkError::network_reset;
    case ECONNABORTED:
      return LinkError::connection_aborted;
    case ECONNRESET:
      return LinkError::connection_reset;
    case ENOTCONN:
      return LinkError::not_connected;
    case ESHUTDOWN:
      return LinkError::shut_down;
    case EHOSTUNREACH:
      return LinkError::host_unreachable;
    case EPIPE:
      return LinkError::broken_pipe;
    case EAGAIN:
      return LinkError::would_block;
    case EMBBADDATA:
      return LinkError::bad_data;
    default:
      return LinkError::other;
  }
}

bool start_socket_layer() noexcept { return true; }
void stop_socket_layer() noexcept {}

int tcp_connect(const char* ip, std::uint16_t port, std::chrono::milliseconds wait) noexcept {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return -1;
  auto fail = [fd] {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  };
  int one = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) return fail();
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail();

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, ip, &addr.sin_addr) != 1) {
    errno = EINVAL;
    return fail();
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (errno != EINPROGRESS && errno != EAGAIN) return fail();

  sleep_for(std::chrono::milliseconds(300));
  // POLLOUT when the connection completes; POLLERR/POLLHUP end the wait at
  // once when it fails.
  pollfd p{fd, POLLOUT, 0};
  const int wait_ms = static_cast<int>(std::min<std::int64_t>(wait.count(), INT_MAX));
  int rc;
  do {
    rc = poll(&p, 1, wait_ms);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) {
    if (rc == 0) errno = ETIMEDOUT;
    return fail();
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return fail();
  if (err != 0) {
    errno = err;
    return fail();
  }
  return fd;
}

long tcp_send(int fd, const std::uint8_t* data, std::size_t size) noexcept {
  return send(fd, data, size, MSG_NOSIGNAL);
}

bool set_exact_baud(modbus_t* ctx, int baud) noexcept {
  int fd = modbus_get_socket(ctx);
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

std::string serial_device_name(const char* name) { return name != nullptr ? name : ""; }

void sleep_for(std::chrono::milliseconds duration) noexcept {
  std::this_thread::sleep_for(duration);
}

void write_stdout(const void* bytes, std::size_t size) noexcept {
  std::fwrite(bytes, 1, size, stdout);
  std::fflush(stdout);
}

}  // namespace fieldlink::platform
