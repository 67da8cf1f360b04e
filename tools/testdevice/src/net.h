// The few socket operations the TCP device needs, over BSD sockets or
// Winsock (socket_posix.cpp or socket_windows.cpp, chosen by the build).
// All sockets are IPv4 and not inherited by child processes; connections
// are blocking, the listening and the wake-up socket are not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fieldlink::testdevice::net {

using Handle = std::intptr_t;  // a file descriptor or a SOCKET
inline constexpr Handle kInvalid = -1;

// Holds the platform's socket layer started for as long as it lives.
class Startup {
 public:
  Startup();
  ~Startup();
  Startup(const Startup&) = delete;
  Startup& operator=(const Startup&) = delete;
};

// A listening TCP socket on address:port (port 0: any), with SO_REUSEADDR.
// Returns kInvalid and describes the failure in `error`.
Handle listen_tcp(const std::string& address, uint16_t port, std::string& error, int backlog = 16);
uint16_t local_port(Handle socket);
Handle accept_connection(Handle listener);  // kInvalid on failure
// Starts a connection to 127.0.0.1:port on a non-blocking socket and returns
// at once, without waiting for it to complete.
Handle start_connect(uint16_t port);

// A non-blocking UDP socket on loopback, connected to itself: poke() makes
// it readable, which ends a wait_readable() on another thread.
Handle wake_socket(std::string& error);
void poke(Handle wake);
void drain(Handle wake);

// > 0: bytes read; 0: the peer closed; < 0: an error (reset and the like).
long receive(Handle socket, uint8_t* buffer, std::size_t size);
bool send_all(Handle socket, const uint8_t* data, std::size_t size);

void close_socket(Handle socket);  // orderly: FIN
void reset_socket(Handle socket);  // abortive: SO_LINGER 0, RST

// Waits up to timeout_ms for any of `sockets` to be readable (or to have an
// error or end of file pending); ready[i] tells which. False if the wait
// itself failed.
bool wait_readable(const std::vector<Handle>& sockets, std::vector<bool>& ready, int timeout_ms);

}  // namespace fieldlink::testdevice::net
