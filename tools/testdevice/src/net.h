// The few socket operations the TCP device needs, over BSD sockets or
// Winsock (socket_posix.cpp or socket_windows.cpp, chosen by the build).
// All sockets are IPv4, non-blocking and not inherited by child processes.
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

// The longest queue of pending connections that listen_tcp() asks for: the
// system's maximum (which it may lower further).
extern const int kMaxBacklog;

// A listening TCP socket on address:port (port 0: any), with SO_REUSEADDR.
// Returns kInvalid and describes the failure in `error`.
Handle listen_tcp(const std::string& address, uint16_t port, std::string& error,
                  int backlog = kMaxBacklog);
uint16_t local_port(Handle socket);

// A socket bound to address:port without listening: while it lives,
// connecting to the port is refused and no other program can take the port
// (in exclusive use when the system allows it; shared with sockets that ask
// for address reuse when connections of the port still linger). kInvalid
// when the port cannot be held.
Handle hold_port(const std::string& address, uint16_t port);

enum class Accepted {
  one,                 // `accepted` holds the new connection (TCP_NODELAY set)
  none_pending,        // nobody is waiting
  out_of_descriptors,  // the process or the system has no descriptor left
  failed,              // any other failure
};
Accepted accept_connection(Handle listener, Handle& accepted);

// A descriptor held in reserve for running out: refuse_pending() lets it go
// for a moment to accept one pending connection and close it at once, so
// that a client waiting in the queue is told rather than left hanging.
// Where the platform has no such thing, spare_descriptor() is kInvalid and
// refuse_pending() false.
Handle spare_descriptor();
bool refuse_pending(Handle listener, Handle& spare);
void close_spare(Handle spare);

// How many sockets wait() can watch at once.
std::size_t max_waitable();

// Starts a connection to 127.0.0.1:port and returns at once, without
// waiting for it to complete.
Handle start_connect(uint16_t port);

// A UDP socket on loopback, connected to itself: poke() makes it readable,
// which ends a wait() on another thread.
Handle wake_socket(std::string& error);
void poke(Handle wake);
void drain(Handle wake);

// > 0: bytes read; 0: the peer closed; kWouldBlock: nothing to read now;
// any other value < 0: an error (reset and the like).
inline constexpr long kWouldBlock = -2;
long receive(Handle socket, uint8_t* buffer, std::size_t size);
// The bytes the socket took (0 when its buffer is full), or -1 on an error.
long send_some(Handle socket, const uint8_t* data, std::size_t size);

void close_socket(Handle socket);  // orderly: FIN
void reset_socket(Handle socket);  // abortive: SO_LINGER 0, RST

struct Watch {
  Handle socket;
  bool read;
  bool write;
};
struct Ready {
  bool readable = false;
  bool writable = false;
  bool failed = false;  // an error or a hang-up, whatever was asked for
};

// Waits up to timeout_ms until one of `watches` is ready as asked (or has
// failed); ready[i] tells how each is. False if the wait itself failed.
// Where there is no epoll (Windows): the Poller's wait there.
bool wait(const std::vector<Watch>& watches, std::vector<Ready>& ready, int timeout_ms);

// A readiness set that one thread keeps and waits on: each socket is added
// once with a key of the caller's, and what it is watched for changes when
// the caller says so, so that a wait costs nothing per idle socket (epoll on
// Linux; elsewhere a plain wait() over the set).
class Poller {
 public:
  struct Event {
    void* key = nullptr;
    Ready ready;
  };

  Poller();  // throws std::runtime_error
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // False when the set is full (or the system refuses the socket).
  bool add(Handle socket, void* key, bool read, bool write);
  void change(Handle socket, void* key, bool read, bool write);
  void remove(Handle socket);  // before the socket is closed
  // Waits up to timeout_ms; puts up to `capacity` events in `events` and
  // returns how many, or -1 if the wait itself failed.
  int wait(Event* events, int capacity, int timeout_ms);

 private:
  struct State;
  State* state_;
};

}  // namespace fieldlink::testdevice::net
