// The device side of the corpus replay (replay_host.cpp): for each device
// fuzz input named on the command line, a device that plays the input's
// script (the fuzz targets' own peer, fuzz/device/peer.h) on every
// connection made to it: a loopback TCP port, or a pseudo-terminal in raw
// mode.
//
//   replay_peer tcp|rtu INPUT...
//
// Prints "sync PORT" and then one line per input, "PORT=INPUT" or
// "LINE=INPUT", then serves until its standard input ends (or it is
// killed). A LINE is a symbolic link to a pseudo-terminal in the folder
// $REPLAY_LINES (made if need be). A script step that closes the
// connection leaves a serial line as it is (a device cannot close one; one
// that goes away falls silent), unless $REPLAY_HANG_UP is set: then it
// hangs the line up and points the link to a new one (see Line below).
//
// So that every build of the host meets the same device, whatever the
// timing of its sockets (Wine's deliver later than Linux's), each answer
// is paced: its next piece, or its closing, is written only once the host
// has read everything written before it (TCP: the host socket's receive
// queue, as the kernel's socket diagnostics tell; RTU: the line's input
// queue). A host that stops reading in the middle of an answer (it took a
// whole reply, or gave up) leaves the rest waiting until its call is over:
// after each call it sends the input's index, 4 bytes, over a connection to
// PORT, and the answer comes (1 byte) once everything it sent has been
// answered in full, the rest written without waiting and the connection
// closed where the script says.
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "operations_input.h"
#include "peer.h"

namespace {

using fieldlink::fuzz::Reader;
using fieldlink::fuzz::SocketPeer;
using fieldlink::fuzz::Transport;

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  _exit(1);
}

// A loopback listener on a free port: its descriptor and port.
int listen_loopback(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0)
    fail("replay_peer: listen");
  port = ntohs(a.sin_port);
  return fd;
}

// What the kernel's socket diagnostics say of the host's end of the TCP
// connection whose far end (this side) is `fd`. One netlink socket a
// thread.
struct HostEnd {
  bool found = false;  // false too once the host has closed it
  std::uint32_t unread = 0;
  std::uint64_t received = 0;
};

HostEnd host_end(int fd) {
  thread_local const int diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  sockaddr_in here{};
  sockaddr_in there{};
  socklen_t size = sizeof here;
  if (diag < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&here), &size) != 0) return {};
  size = sizeof there;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&there), &size) != 0) return {};
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  ask.request.idiag_ext = 1 << (INET_DIAG_INFO - 1);
  // The host's socket: its address is this side's peer, and the reverse.
  ask.request.id.idiag_sport = there.sin_port;
  ask.request.id.idiag_dport = here.sin_port;
  ask.request.id.idiag_src[0] = there.sin_addr.s_addr;
  ask.request.id.idiag_dst[0] = here.sin_addr.s_addr;
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (send(diag, &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) return {};
  alignas(nlmsghdr) char answer[1024];
  const ssize_t n = recv(diag, answer, sizeof answer, 0);
  const auto* h = reinterpret_cast<const nlmsghdr*>(answer);
  if (n < static_cast<ssize_t>(sizeof *h) || !NLMSG_OK(h, static_cast<unsigned>(n)) ||
      h->nlmsg_type != SOCK_DIAG_BY_FAMILY)
    return {};
  const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  int room = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
  for (auto* a = reinterpret_cast<const rtattr*>(m + 1); RTA_OK(a, room); a = RTA_NEXT(a, room)) {
    if (a->rta_type != INET_DIAG_INFO) continue;
    tcp_info info{};
    std::memcpy(&info, RTA_DATA(a), std::min<std::size_t>(RTA_PAYLOAD(a), sizeof info));
    return {true, m->idiag_rqueue, info.tcpi_bytes_received};
  }
  return {};
}

// Whether the host has read the `written` bytes of the connection whose far
// end is `fd`: its socket has received them all and holds none unread, or
// it is gone.
bool host_read_all(int fd, std::uint64_t written, fieldlink::fuzz::Clock::duration) {
  const HostEnd end = host_end(fd);
  return !end.found || (end.unread == 0 && end.received >= written);
}

// Without the socket diagnostics the pacing would pass everything at once:
// they are tried on a connection to `port` (a listener of this process),
// and their absence ends the player.
void require_socket_diagnostics(int listener, int port) {
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    fail("replay_peer: a connection to itself");
  const int far = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  const bool found = far >= 0 && host_end(far).found;
  close(client);
  if (far >= 0) close(far);
  if (!found) {
    std::fprintf(stderr,
                 "replay_peer: no socket diagnostics (NETLINK_SOCK_DIAG, tcp_diag): "
                 "cannot pace the answers\n");
    _exit(1);
  }
}

// Longer than bytes written to a pseudo-terminal take to reach its input
// queue, and than an RTU host's steps that do not wait, on a loaded
// machine; far shorter than its quiet gap and its time-outs.
constexpr std::chrono::milliseconds kLineSettled{8};

// A raw pseudo-terminal: its master, its slave's path; `slave` is held open
// until the line is hung up.
int open_line(std::string& path, int& slave_fd) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  const char* name =
      master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
  const int slave = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  termios tio{};
  if (slave < 0 || tcgetattr(slave, &tio) != 0) fail("replay_peer: pseudo-terminal");
  cfmakeraw(&tio);
  tcsetattr(slave, TCSANOW, &tio);
  path = name;
  slave_fd = slave;
  return master;
}

// The serial line of one input, named by a symbolic link that the host
// opens. The slave side is held open here as well, so that the host's
// closing and reopening of the port find the same line. With
// $REPLAY_HANG_UP a script step that closes the connection hangs it up
// (its master closed, so that the host's reads fail, as when a serial
// adapter goes), and the link names a new pseudo-terminal, which the
// host's reopening finds. The
// line's input queue, empty for kLineSettled and as long since the write,
// paces the answers: a pseudo-terminal says nothing of bytes still on their
// way to the queue, and an RTU host looks at what is pending without
// reading it (before a request, behind a reply) and gives the line quiet
// gaps of 20 ms; a piece comes well after any step a host makes without
// waiting, and well inside such a gap.
struct Line {
  std::string path;
  std::atomic<int> slave{-1};

  void renew(SocketPeer& peer) {
    std::string pty;
    int fresh = -1;
    const int master = open_line(pty, fresh);
    const std::string next = path + ".next";
    unlink(next.c_str());
    if (symlink(pty.c_str(), next.c_str()) != 0 || rename(next.c_str(), path.c_str()) != 0)
      fail("replay_peer: line link");
    const int old = slave.exchange(fresh);
    if (old >= 0) close(old);
    peer.attach(master);
  }
};

// Answers the hosts' "call over" messages on `listener` (see the top).
void serve_sync(int listener, const std::vector<std::unique_ptr<SocketPeer>>& peers) {
  for (;;) {
    const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::thread([c, &peers] {
      std::uint8_t index[4];
      for (;;) {
        std::size_t got = 0;
        while (got < sizeof index) {
          const ssize_t n = read(c, index + got, sizeof index - got);
          if (n <= 0) {
            close(c);
            return;
          }
          got += static_cast<std::size_t>(n);
        }
        const std::uint32_t i = index[0] | (index[1] << 8) | (index[2] << 16) |
                                (static_cast<std::uint32_t>(index[3]) << 24);
        if (i < peers.size()) peers[i]->settle();
        if (write(c, "s", 1) != 1) {
          close(c);
          return;
        }
      }
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (std::string(argv[1]) != "tcp" && std::string(argv[1]) != "rtu")) {
    std::fprintf(stderr, "usage: replay_peer tcp|rtu INPUT...\n");
    return 2;
  }
  const Transport transport = std::string(argv[1]) == "tcp" ? Transport::tcp : Transport::rtu;
  const bool hang_up = std::getenv("REPLAY_HANG_UP") != nullptr;
  const char* lines = std::getenv("REPLAY_LINES");
  const std::string folder = lines != nullptr ? lines : ".";
  if (transport == Transport::rtu) mkdir(folder.c_str(), 0700);
  std::vector<std::vector<std::uint8_t>> inputs;
  std::vector<std::unique_ptr<SocketPeer>> peers;
  std::vector<int> listeners;
  for (int i = 2; i < argc; ++i) {
    std::ifstream file(argv[i], std::ios::binary);
    if (!file) fail(argv[i]);
    inputs.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  int sync_port = 0;
  const int sync_listener = listen_loopback(sync_port);
  if (transport == Transport::tcp) require_socket_diagnostics(sync_listener, sync_port);
  std::printf("sync %d\n", sync_port);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    Reader input(inputs[i].data(), inputs[i].size());
    fieldlink::fuzz::parse_ops(input);  // the rest is the script
    peers.push_back(std::make_unique<SocketPeer>(transport, input.rest(),
                                                 transport == Transport::tcp || hang_up));
    if (transport == Transport::tcp) {
      peers.back()->pace_by(host_read_all);
      int port = 0;
      listeners.push_back(listen_loopback(port));
      std::printf("%d=%s\n", port, argv[i + 2]);
    } else {
      auto line = std::make_shared<Line>();
      line->path = folder + "/line-" + std::to_string(i);
      SocketPeer& peer = *peers.back();
      if (hang_up) peer.on_hang_up([line, &peer] { line->renew(peer); });
      peer.pace_by([line, filled = fieldlink::fuzz::Clock::time_point{}](
                       int, std::uint64_t, fieldlink::fuzz::Clock::duration since) mutable {
        int queued = 0;
        if (ioctl(line->slave, FIONREAD, &queued) != 0) return true;
        const auto now = fieldlink::fuzz::Clock::now();
        if (queued > 0) filled = now;
        return queued == 0 && since >= kLineSettled && now - filled >= kLineSettled;
      });
      line->renew(peer);
      const std::string& path = line->path;
      std::printf("%s=%s\n", path.c_str(), argv[i + 2]);
    }
  }
  std::fflush(stdout);
  std::thread(serve_sync, sync_listener, std::cref(peers)).detach();

  if (transport == Transport::tcp) {
    std::thread([&] {
      std::vector<pollfd> fds;
      for (int fd : listeners) fds.push_back({fd, POLLIN, 0});
      for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
          if (!(fds[i].revents & POLLIN)) continue;
          const int c = accept4(fds[i].fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c >= 0) peers[i]->attach(c);
        }
      }
    }).detach();
  }
  char sink[64];
  while (read(STDIN_FILENO, sink, sizeof sink) > 0) {
  }
  _exit(0);  // the peers' threads are not waited for
}
