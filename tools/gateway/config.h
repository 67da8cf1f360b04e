// The gateway's configuration, read from a YAML file: the broker, the site
// and the devices with their links, poll periods and calibrations.
#pragma once

#include <array>
#include <istream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "endpoint.h"
#include "store.h"

namespace fieldlink::gateway {

struct TlsFiles {
  std::string ca_file;    // the broker's authority; TLS is on when set
  std::string cert_file;  // the gateway's certificate and key (optional pair)
  std::string key_file;
};

// One broker node's address.
struct BrokerNode {
  std::string host;
  int port = 1883;
};

struct BrokerConfig {
  // The nodes of one broker (a cluster), tried in turn: the gateway moves to
  // the next after a lost connection or a failed attempt. One node (from
  // broker.host/broker.port) unless broker.hosts lists several.
  std::vector<BrokerNode> nodes{{"127.0.0.1", 1883}};
  std::string client_id = "fieldlink-gateway";
  std::string username;  // no credentials when empty
  std::string password;
  std::optional<TlsFiles> tls;
  int qos = 1;
  int keepalive = 30;  // seconds, 5 to 3600
  // Messages sent and not yet acknowledged, at most: a broker R seconds
  // away takes at most in_flight / R messages a second.
  int in_flight = 100;
  // Reconnection: the first retry comes within `reconnect_initial` seconds,
  // each further wait doubles up to `reconnect_max`, all jittered.
  double reconnect_initial = 1.0;
  double reconnect_max = 30.0;
  // Seconds a node that took the TCP connection may take to accept the
  // MQTT one (its CONNACK) before the gateway gives it up and tries the
  // next after its backoff; each attempt draws its bound from [t/2, t].
  // Above the time a NATS node takes to answer while its streams have no
  // leader (it fails a CONNECT after its own 4 s request time-out): a
  // CONNECT given up earlier is still carried out by the node later, and
  // its client id then pushes off the gateway's newer connection.
  double connect_timeout = 10.0;
  // Milliseconds during which a message the broker acknowledged is kept
  // (in the store with it) and sent again if the connection breaks off
  // abruptly: a broker that acknowledges before it has stored (NATS 2.9)
  // loses what it took in its last moments. 0: a message leaves at its
  // acknowledgement. The subscribers see the re-sent readings twice.
  int resend_window_ms = 2000;
};

// Seconds between two reads of one reading; nothing when it is not polled,
// 0 for back to back.
struct PollPeriods {
  std::optional<double> state;
  std::optional<double> weight;
  std::optional<double> vcc;
};

struct Calibration {
  std::array<double, 5> coefficients{};  // c0 to c4, constant first
  std::string unit;
};

using Link = std::variant<tools::TcpEndpoint, tools::SerialEndpoint>;

struct DeviceConfig {
  std::string name;
  Link link;
  PollPeriods poll;
  std::optional<Calibration> calibration;
};

struct BackoffConfig {
  double initial = 1.0;  // seconds before the first probe of a silent device
  double max = 30.0;     // the longest wait between two probes
};

// What the readings go out as: the JSON topics, Sparkplug B, or both, each
// under its own topic tree.
enum class Encoding { json, sparkplug, both };

struct SparkplugConfig {
  std::string group;       // spBv1.0/GROUP/...: the site's name unless given
  std::string edge_node;   // the edge node's id: the broker's client_id unless given
  std::string bdseq_file;  // where the birth-death sequence outlives a restart
};

struct HomeAssistantConfig {
  std::string discovery_prefix = "homeassistant";
};

struct Config {
  std::string site;
  Encoding encoding = Encoding::json;
  SparkplugConfig sparkplug;
  std::optional<HomeAssistantConfig> homeassistant;  // no discovery messages when empty
  BrokerConfig broker;
  BackoffConfig backoff;
  std::size_t buffer = 10000;     // readings kept while the broker is away
  StoreConfig store;              // where they are kept across restarts
  double counters_period = 10.0;  // seconds between two counter messages
  double shutdown_flush = 5.0;    // seconds that SIGTERM gives to the last messages
  std::vector<DeviceConfig> devices;
};

// "HOST:PORT" ("[HOST]:PORT" for an IPv6 address); the list joined by ", ".
std::string node_text(const BrokerNode& node);
std::string nodes_text(const std::vector<BrokerNode>& nodes);

struct ConfigResult {
  std::optional<Config> config;
  std::string error;  // "FILE:LINE: KEY: what is wrong" when config is empty
};

inline bool json_readings(const Config& c) { return c.encoding != Encoding::sparkplug; }
inline bool sparkplug_readings(const Config& c) { return c.encoding != Encoding::json; }

// Reads and checks the file; connects to nothing.
ConfigResult load_config(const std::string& path);
// The same from a stream already open, named `path` in what it says (and
// where the file's neighbours are looked for).
ConfigResult load_config(std::istream& in, const std::string& path);

}  // namespace fieldlink::gateway
