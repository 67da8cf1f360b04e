// Where a device is reached, as the command-line tools write it:
// ADDR[:PORT] for Modbus TCP and DEVICE[:BAUD[:PARITY[:DATA[:STOP]]]] for
// Modbus RTU.
#pragma once

#include <cstdint>
#include <string>

namespace fieldlink::tools {

struct TcpEndpoint {
  std::string address;  // numeric IPv4, dotted quad
  uint16_t port = 502;
};

struct SerialEndpoint {
  std::string device;
  int baud = 9600;
  char parity = 'N';  // N, E or O
  int data_bits = 8;
  int stop_bits = 1;
};

// Both return an empty string on success, else what is wrong with the text.
std::string parse_tcp(const std::string& text, uint16_t default_port, TcpEndpoint& out);
std::string parse_serial(const std::string& text, SerialEndpoint& out);

std::string to_string(const TcpEndpoint& endpoint);
std::string to_string(const SerialEndpoint& endpoint);

}  // namespace fieldlink::tools
