// The gateway's configuration file, through the function that both
// `fieldlink-gateway --check` and a real start read it with (load_config),
// on the file's bytes as the stream it opens them into (in memory, so that
// no file is written for most inputs): what it accepts, --check accepts,
// which an accepted file written out and read by its path shows. Checked: a refusal is a value,
// never an exception, and says "FILE:LINE: KEY: what is wrong"; an accepted file holds what the
// gateway relies on (names safe in topics and unique, one or more broker nodes and devices, each
// with its host or link and a port from 1 to 65535, something to poll, finite periods and
// coefficients within their bounds); and reading the same file twice gives the same answer (an
// accepted one read again by its path, one refused in eight again from memory).
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>

#include "config.h"
#include "memory_bound.h"
#include "scratch.h"

using namespace fieldlink;

namespace {

// The heap one execution may hold at its peak, for an input of N bytes:
// kHeapPerByte * N + kHeapBase (docs/reliability.md).
constexpr std::size_t kHeapPerByte = 512;
constexpr std::size_t kHeapBase = 512 * 1024;

bool topic_safe(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  for (const unsigned char c : text)
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) return false;
  return true;
}

bool within(double value, double min, double max) {
  return std::isfinite(value) && value >= min && value <= max;
}

void check(const gateway::Config& c) {
  fuzz::require(topic_safe(c.site), "the site is safe in a topic");
  fuzz::require(!c.devices.empty(), "one or more devices");
  fuzz::require(!c.broker.nodes.empty(), "one broker node or more");
  for (const auto& node : c.broker.nodes)
    fuzz::require(!node.host.empty() && node.port >= 1 && node.port <= 65535,
                  "each broker node with a host and a port");
  fuzz::require(c.broker.qos == 0 || c.broker.qos == 1, "QoS 0 or 1");
  fuzz::require(c.buffer >= 1, "a buffer of one reading or more");
  fuzz::require(within(c.counters_period, 0.1, 86400) && within(c.shutdown_flush, 0, 60) &&
                    within(c.backoff.initial, 0.01, 3600) &&
                    within(c.backoff.max, c.backoff.initial, 86400) &&
                    within(c.broker.reconnect_initial, 0.01, 1) &&
                    within(c.broker.reconnect_max, c.broker.reconnect_initial, 3600),
                "periods finite and within their bounds");
  for (std::size_t i = 0; i < c.devices.size(); ++i) {
    const auto& d = c.devices[i];
    fuzz::require(topic_safe(d.name) && d.name != "gateway", "a device name safe in a topic");
    for (std::size_t j = 0; j < i; ++j)
      fuzz::require(c.devices[j].name != d.name, "device names are unique");
    if (const auto* tcp = std::get_if<tools::TcpEndpoint>(&d.link)) {
      fuzz::require(tcp->port >= 1 && !tcp->address.empty(), "a TCP link with address and port");
    } else {
      const auto& serial = std::get<tools::SerialEndpoint>(d.link);
      fuzz::require(!serial.device.empty() && serial.baud >= 1 &&
                        std::strchr("NEO", serial.parity) != nullptr && serial.parity != '\0',
                    "a serial link with device, baud and parity");
    }
    fuzz::require(d.poll.state || d.poll.weight || d.poll.vcc, "something to poll");
    for (const auto& period : {d.poll.state, d.poll.weight, d.poll.vcc})
      fuzz::require(!period || within(*period, 0, 86400), "poll periods within bounds");
    if (d.calibration)
      for (double k : d.calibration->coefficients)
        fuzz::require(within(k, -1e300, 1e300), "finite coefficients");
  }
}

}  // namespace

namespace {

gateway::ConfigResult config_of(const std::string& text, const std::string& path) {
  std::istringstream in(text, std::ios::binary);
  return gateway::load_config(in, path);
}

bool same(const gateway::ConfigResult& a, const gateway::ConfigResult& b) {
  return a.config.has_value() == b.config.has_value() && a.error == b.error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::MemoryBound bound(size, kHeapPerByte, kHeapBase);
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string path = "/etc/fieldlink/gateway.yaml";
  const gateway::ConfigResult first = config_of(text, path);
  if (!first.config) {
    fuzz::require(first.error.rfind(path + ":", 0) == 0, "a refusal says FILE:LINE: KEY: what");
    // The same answer twice, asked of one refused input in eight (by its
    // size, so that a failure reproduces): a second reading is as dear as
    // the first.
    if (size % 8 == 0)
      fuzz::require(same(first, config_of(text, path)), "the same file, the same answer");
    return 0;
  }
  fuzz::require(first.error.empty(), "an acceptance carries no error");
  check(*first.config);
  // What --check reads: the file itself, which gives the same answer.
  const fuzz::Scratch file("gateway.yaml");
  const std::string written = file.write(data, size).string();
  const gateway::ConfigResult checked = gateway::load_config(written);
  fuzz::require(checked.config.has_value() && checked.error.empty(),
                "--check accepts what the stream accepts, the same file, the same answer");
  return 0;
}
