// The device side of the corpus replay (replay_host.cpp): for each device
// fuzz input named on the command line, a device that plays the input's
// script (the fuzz targets' own peer, fuzz/device/peer.h) on every
// connection made to it: a loopback TCP port, or a pseudo-terminal in raw
// mode.
//
//   replay_peer tcp|rtu INPUT...
//
// Prints one line per input, "PORT=INPUT" or "PTY=INPUT", then serves until
// its standard input ends (or it is killed). The pseudo-terminal's slave
// side is held open here as well, so that the host's closing and reopening
// of the port find the same line; a script step that closes the connection
// leaves a serial line as it is (no device can close one: one that goes
// away falls silent).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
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

// A raw pseudo-terminal: its master, its slave's path.
int open_line(std::string& path) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  const char* name =
      master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
  const int slave = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  termios tio{};
  if (slave < 0 || tcgetattr(slave, &tio) != 0) fail("replay_peer: pseudo-terminal");
  cfmakeraw(&tio);
  tcsetattr(slave, TCSANOW, &tio);
  path = name;
  return master;  // the slave stays open for the life of the process
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (std::string(argv[1]) != "tcp" && std::string(argv[1]) != "rtu")) {
    std::fprintf(stderr, "usage: replay_peer tcp|rtu INPUT...\n");
    return 2;
  }
  const Transport transport = std::string(argv[1]) == "tcp" ? Transport::tcp : Transport::rtu;
  std::vector<std::vector<std::uint8_t>> inputs;
  std::vector<std::unique_ptr<SocketPeer>> peers;
  std::vector<int> listeners;
  for (int i = 2; i < argc; ++i) {
    std::ifstream file(argv[i], std::ios::binary);
    if (!file) fail(argv[i]);
    inputs.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    Reader input(inputs[i].data(), inputs[i].size());
    fieldlink::fuzz::parse_ops(input);  // the rest is the script
    peers.push_back(
        std::make_unique<SocketPeer>(transport, input.rest(), transport == Transport::tcp));
    if (transport == Transport::tcp) {
      int port = 0;
      listeners.push_back(listen_loopback(port));
      std::printf("%d=%s\n", port, argv[i + 2]);
    } else {
      std::string path;
      peers.back()->attach(open_line(path));
      std::printf("%s=%s\n", path.c_str(), argv[i + 2]);
    }
  }
  std::fflush(stdout);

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
