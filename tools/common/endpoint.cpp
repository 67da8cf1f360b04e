#include "endpoint.h"

#include <cctype>
#include <charconv>
#include <vector>

namespace fieldlink::tools {
namespace {

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string::size_type begin = 0;
  for (;;) {
    const auto end = text.find(separator, begin);
    parts.push_back(text.substr(begin, end - begin));
    if (end == std::string::npos) return parts;
    begin = end + 1;
  }
}

bool to_int(const std::string& text, long min, long max, long& value) {
  if (text.empty()) return false;
  const char* first = text.data();
  const char* last = first + text.size();
  const auto [end, error] = std::from_chars(first, last, value);
  return error == std::errc() && end == last && value >= min && value <= max;
}

}  // namespace

std::string parse_tcp(const std::string& text, uint16_t default_port, TcpEndpoint& out) {
  const auto colon = text.rfind(':');
  const std::string address = text.substr(0, colon);
  const auto octets = split(address, '.');
  long value = 0;
  bool numeric = octets.size() == 4;
  for (const auto& octet : octets) {
    numeric = numeric && octet.size() <= 3 && to_int(octet, 0, 255, value);
  }
  if (!numeric) return "'" + address + "' is not a numeric IPv4 address (such as 127.0.0.1)";
  long port = default_port;
  if (colon != std::string::npos && !to_int(text.substr(colon + 1), 0, 65535, port)) {
    return "'" + text.substr(colon + 1) + "' is not a port number (0 to 65535)";
  }
  out.address = address;
  out.port = static_cast<uint16_t>(port);
  return {};
}

std::string parse_serial(const std::string& text, SerialEndpoint& out) {
  const auto parts = split(text, ':');
  if (parts[0].empty()) return "the serial device name is empty";
  if (parts.size() > 5) return "too many fields in '" + text + "' (DEVICE:BAUD:PARITY:DATA:STOP)";
  SerialEndpoint endpoint;
  endpoint.device = parts[0];
  long value = 0;
  if (parts.size() > 1) {
    if (!to_int(parts[1], 1, 4000000, value)) return "'" + parts[1] + "' is not a baud rate";
    endpoint.baud = static_cast<int>(value);
  }
  if (parts.size() > 2) {
    const char p = parts[2].size() == 1
                       ? static_cast<char>(std::toupper(static_cast<unsigned char>(parts[2][0])))
                       : '?';
    if (p != 'N' && p != 'E' && p != 'O') return "parity '" + parts[2] + "' is not N, E or O";
    endpoint.parity = p;
  }
  if (parts.size() > 3) {
    if (!to_int(parts[3], 5, 8, value)) return "data bits '" + parts[3] + "' are not 5 to 8";
    endpoint.data_bits = static_cast<int>(value);
  }
  if (parts.size() > 4) {
    if (!to_int(parts[4], 1, 2, value)) return "stop bits '" + parts[4] + "' are not 1 or 2";
    endpoint.stop_bits = static_cast<int>(value);
  }
  out = endpoint;
  return {};
}

std::string to_string(const TcpEndpoint& e) { return e.address + ":" + std::to_string(e.port); }

std::string to_string(const SerialEndpoint& e) {
  return e.device + ":" + std::to_string(e.baud) + ":" + e.parity + ":" +
         std::to_string(e.data_bits) + ":" + std::to_string(e.stop_bits);
}

}  // namespace fieldlink::tools
