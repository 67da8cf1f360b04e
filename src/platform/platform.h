// What differs between Windows and POSIX, behind one small interface: the
// socket layer's start-up, sockets (connect, send, wait, receive), the
// serial port that libmodbus opened (its handle, reads, writes, the exact
// baud rate), pauses and the console. One implementation file per platform;
// each maps the operating system's error at the call, in one function, to
// the few conditions that the links tell apart.
#pragma once

#include <modbus.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace fieldlink::platform {

using Micros = std::chrono::microseconds;

// The conditions that the links and their recovery tell apart, whatever the
// platform calls them.
enum class IoError {
  none,
  timed_out,   // a wait ended with nothing to read; the link is intact
  closed,      // the peer closed the connection (end of file)
  not_socket,  // the link is closed, or the descriptor is not a socket
  network_down,
  network_reset,
  connection_aborted,
  connection_reset,
  not_connected,
  shut_down,
  connection_timed_out,  // the connection itself timed out
  host_unreachable,
  connection_refused,
  self_connected,  // a connection that reached its own socket (source = destination)
  broken_pipe,
  would_block,
  no_such_device,     // a serial device that does not exist
  permission_denied,  // a serial device that may not be opened
  other,
};

// A short, fixed description of a condition ("connection refused").
const char* describe(IoError error) noexcept;

// The outcome of one read or write: the bytes moved, or why none were.
struct IoResult {
  std::size_t bytes = 0;
  IoError error = IoError::none;
};

// A socket or a serial port handle, as a plain number on every platform.
using Handle = std::intptr_t;
inline constexpr Handle kNoHandle = -1;

// Holds one start-up of the platform's socket layer (WSAStartup 2.2 on
// Windows, nothing elsewhere) for as long as it lives. A start-up that fails
// prints the two diagnostic lines on standard error, and started() is false.
class SocketLayer {
 public:
  SocketLayer() noexcept;
  ~SocketLayer();
  SocketLayer(SocketLayer&& other) noexcept : started_(other.started_) { other.started_ = false; }
  SocketLayer(const SocketLayer&) = delete;
  SocketLayer& operator=(const SocketLayer&) = delete;
  SocketLayer& operator=(SocketLayer&&) = delete;
  bool started() const { return started_; }

 private:
  bool started_ = false;
};

// --- Sockets ----------------------------------------------------------------

struct Connection {
  Handle socket = kNoHandle;  // kNoHandle when the connection failed
  IoError error = IoError::none;
};

// The TCP connection step: a non-blocking IPv4 stream socket with TCP
// no-delay, connected to the numeric address `ip` and `port`. When the
// connection does not complete at once, pauses 300 ms and then waits up to
// `wait` for it to complete or fail. A connection whose two ends are the
// same address and port (on loopback, to a port nobody listens on, the
// system may pick that port as the source: TCP's simultaneous open) is no
// connection to a device and fails with self_connected. Connected, the socket is fit for
// socket_receive_within() (on Linux it blocks again; every other call here
// asks not to wait, whatever the socket's mode).
Connection tcp_connect(const char* ip, std::uint16_t port, std::chrono::milliseconds wait) noexcept;

// Sends the bytes without waiting (no SIGPIPE); a short count is possible.
IoResult socket_send(Handle socket, std::span<const std::uint8_t> bytes) noexcept;

// Waits up to `timeout` for input (or a pending error, or end of file).
// none: something to read; timed_out: nothing came.
IoError socket_wait_readable(Handle socket, Micros timeout) noexcept;

// Reads what has arrived, without waiting: bytes > 0; closed at end of file;
// would_block when nothing is there.
IoResult socket_receive(Handle socket, std::span<std::uint8_t> room) noexcept;

// Waits up to `timeout` for input and reads what has arrived, in one call
// where the platform has one, on a socket that tcp_connect() made. `armed`
// is the receive time-out the socket carries now (zero on a new socket):
// it is set again only when `timeout` differs. bytes > 0; closed at end of
// file; timed_out when nothing came; would_block when the wait was cut
// short (a signal): wait again with socket_wait_readable().
IoResult socket_receive_within(Handle socket, std::span<std::uint8_t> room, Micros timeout,
                               Micros& armed) noexcept;

// Reads and drops whatever input is pending, without waiting.
void socket_discard_input(Handle socket) noexcept;

void socket_close(Handle socket) noexcept;

// --- Serial ports -----------------------------------------------------------

// Maps the serial device name a host passes to the name the platform opens:
// on Windows a plain "COMn" becomes "\\.\COMn" (the only form that opens
// COM10 and above); names with a prefix, and every name elsewhere, stay.
std::string serial_device_name(const char* name);

// The port handle of an RTU context that modbus_connect has opened.
Handle serial_port_of(modbus_t* ctx) noexcept;

// Puts the exact baud rate on the serial port of an RTU context that
// modbus_connect has just opened (libmodbus maps rates it does not know to
// 9600). Returns false if the port refuses it.
bool set_exact_baud(modbus_t* ctx, int baud) noexcept;

IoResult serial_write(Handle port, std::span<const std::uint8_t> bytes) noexcept;

// Waits up to `timeout` for input and reads it: between 1 and room.size()
// bytes, or timed_out. `expected` is how many bytes the caller still needs:
// POSIX reads whatever has arrived, Windows waits for up to `expected` bytes
// (never more than room.size()) while they keep coming, then takes what has
// arrived behind them as well.
IoResult serial_read(Handle port, std::span<std::uint8_t> room, std::size_t expected,
                     Micros timeout) noexcept;

// How many bytes have arrived on the port and wait to be read, without
// waiting or reading any; 0 when none, or when the port cannot tell.
std::size_t serial_pending(Handle port) noexcept;

// --- Time and console -------------------------------------------------------

void sleep_for(std::chrono::milliseconds duration) noexcept;

// Writes raw bytes to standard output and flushes it.
void write_stdout(const void* bytes, std::size_t size) noexcept;

// --- Trace output -----------------------------------------------------------

// The value of the environment variable `name` as the process has it now;
// empty when it is unset.
std::string environment_variable(const char* name);

// The condition of the last failed system call (errno, GetLastError()),
// for calls that libmodbus made and that left nothing else to go by.
IoError last_error() noexcept;

// Where the trace's lines go, as open_trace() opened it: a descriptor or
// handle, and what its platform needs to write to it without waiting.
struct TraceOutput;

// Opens `path` for appending lines, creating it if need be and sharing it
// with other readers and writers; "stderr" stands for standard error.
// Never waits: a FIFO that nobody reads yet is opened all the same (POSIX),
// and its lines wait in it for a reader as long as there is room; a named
// pipe without a server is not waited for (Windows).
// nullptr when it cannot be opened. The output is never closed nor freed:
// the trace stays open as long as the process runs.
TraceOutput* open_trace(const std::string& path) noexcept;

// Writes one whole line (under 1024 bytes) with one system call, so that
// lines written by several threads (or processes) to one file never mix.
// Never waits for a reader: where the line cannot go now (a pipe or
// terminal that nobody reads; on Windows, a named pipe whose last line is
// still under way), it is not written, and the result is false. On Windows,
// standard error and files are written as they come.
bool write_line(TraceOutput& trace, std::span<const char> line) noexcept;

}  // namespace fieldlink::platform
