// What differs between Windows and POSIX, behind one small interface: the
// socket layer's start-up, the TCP connection step, raw socket sends, the
// serial port's exact baud rate, the mapping of the operating system's error
// codes, pauses and the console. One implementation file per platform.
#pragma once

#include <modbus.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace fieldlink::platform {

// The conditions that link recovery tells apart, whatever the platform calls
// them.
enum class LinkError {
  none,
  reply_timeout,  // nothing (or not a whole frame) arrived in time; the link is intact
  not_socket,     // the link is closed, or the descriptor is not a socket
  network_down,
  network_reset,
  connection_aborted,
  connection_reset,  // also a peer that closed the connection
  not_connected,
  shut_down,
  timed_out,  // the connection itself timed out
  host_unreachable,
  broken_pipe,
  would_block,
  bad_data,  // libmodbus's invalid-data condition, e.g. a partial send
  other,
};

// Clears the error state that last_error() reads, before a call that may fail.
void clear_last_error() noexcept;

// Maps the error state left by the failed call on descriptor `fd` to a
// condition. A time-out is told apart from a dead connection by looking at the
// socket itself, since both leave the same error number on POSIX.
LinkError last_error(int fd) noexcept;

// Starts the socket layer once (WSAStartup 2.2 on Windows, nothing elsewhere).
// On failure prints the two diagnostic lines on standard error and returns
// false.
bool start_socket_layer() noexcept;
void stop_socket_layer() noexcept;

// The TCP connection step: a non-blocking IPv4 stream socket with TCP
// no-delay, connected to the numeric address `ip` and `port`. When the
// connection does not complete at once, pauses 300 ms and then waits up to
// `wait` for it to complete or fail. Returns the connected socket, or -1.
int tcp_connect(const char* ip, std::uint16_t port, std::chrono::milliseconds wait) noexcept;

// Sends `size` bytes on socket `fd` (no SIGPIPE). Returns the number of bytes
// sent or -1 with the error state set.
long tcp_send(int fd, const std::uint8_t* data, std::size_t size) noexcept;

// Puts the exact baud rate on the serial port of an RTU context that
// modbus_connect has just opened (libmodbus maps rates it does not know to
// 9600). Returns false if the port refuses it.
bool set_exact_baud(modbus_t* ctx, int baud) noexcept;

// The name under which the serial device `name` (null: an empty name) is
// opened. On Windows a plain COMn (any n, COM in any case) becomes \\.\COMn,
// the only form in which ports from COM10 up open; names that carry a
// prefix, and every name on POSIX, stay as they are.
std::string serial_device_name(const char* name);

void sleep_for(std::chrono::milliseconds duration) noexcept;

// Writes raw bytes to standard output and flushes it.
void write_stdout(const void* bytes, std::size_t size) noexcept;

}  // namespace fieldlink::platform
