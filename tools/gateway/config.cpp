#include "config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <set>
#include <string_view>

#include "fmt/format.h"

namespace fieldlink::gateway {
namespace {

// A config error, thrown inside this file only and turned into a value by
// load_config.
struct Problem {
  int line;  // 1-based
  std::string key;
  std::string what;
};

// One node with the dotted key that led to it.
struct Field {
  YAML::Node node;
  std::string key;
  int line;  // where the node (or, when it is missing, its parent) stands

  [[noreturn]] void fail(const std::string& what) const { throw Problem{line, key, what}; }
};

// yaml-cpp counts lines from 0 and gives a node without a position a negative line, so the first
// line becomes 1 and a node without a position takes the fallback.
int line_of(const YAML::Node& node, int fallback) {
  const auto mark = node.Mark();
  return mark.line >= 0 ? mark.line + 1 : fallback;
}

// Keys at the top have an empty parent, so they come out as site, not .site.
std::string child_key(const std::string& parent, const std::string& key) {
  return parent.empty() ? key : parent + "." + key;
}

// A name that can stand as one level of an MQTT topic.
bool topic_safe(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  // Taken as unsigned because std::isalnum() is undefined for negative values, which bytes above
  // 127 can be as plain char. The topic separator / and the wildcards + and # fail the test.
  for (const unsigned char c : text) {
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) return false;
  }
  return true;
}

class MapReader {
 public:
  // Checks that the field is a mapping whose keys are all among `known`,
  // each once (YAML's parser would take one of two without a word).
  MapReader(const Field& field, std::initializer_list<std::string_view> known) : field_(field) {
    if (!field.node.IsMap()) field.fail("must be a mapping of keys to values");
    std::map<std::string, int> seen;  // key, its line
    for (const auto& entry : field.node) {
      const auto key = entry.first.as<std::string>();
      const Field here{entry.first, child_key(field.key, key), line_of(entry.first, field.line)};
      bool found = false;
      for (const auto k : known) found = found || key == k;
      if (!found) here.fail("unknown key");
      if (const auto [first, added] = seen.emplace(key, here.line); !added) {
        here.fail(fmt::format("is given twice (first on line {})", first->second));
      }
    }
  }

  std::optional<Field> get(const std::string& key) const {
    const YAML::Node& map = field_.node;  // const: a look-up adds nothing
    const auto node = map[key];
    // A key with nothing after it, such as port: alone, is null in YAML and counts as absent, so
    // the default applies and require() reports it missing.
    if (!node.IsDefined() || node.IsNull()) return std::nullopt;
    return Field{node, child_key(field_.key, key), line_of(node, field_.line)};
  }

  Field require(const std::string& key) const {
    auto field = get(key);
    // There is no node to point at, so the error gives the line of the mapping with the full key,
    // such as broker.tls.ca_file.
    if (!field) Field{field_.node, child_key(field_.key, key), field_.line}.fail("is missing");
    return *field;
  }

  std::string string(const std::string& key, const std::string& fallback) const {
    const auto field = get(key);
    return field ? scalar(*field) : fallback;
  }

  long integer(const std::string& key, long fallback, long min, long max) const {
    const auto field = get(key);
    return field ? to_integer(*field, min, max) : fallback;
  }

  double number(const std::string& key, double fallback, double min, double max) const {
    const auto field = get(key);
    return field ? to_number(*field, min, max) : fallback;
  }

  static std::string scalar(const Field& field) {
    if (!field.node.IsScalar()) field.fail("must be a single value");
    return field.node.Scalar();
  }

  static long to_integer(const Field& field, long min, long max) {
    const auto text = scalar(field);
    long value = 0;
    // from_chars() stops at the first character it can't use, so the end is compared too: 12x
    // reads as 12 but is refused, as are 1.5 and +5. A number too large for long sets error.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < min || value > max) {
      field.fail(fmt::format("'{}' is not a whole number from {} to {}", text, min, max));
    }
    return value;
  }

  static double to_number(const Field& field, double min, double max) {
    const auto text = scalar(field);
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // strtod() accepts inf and nan and turns overflow into infinity, so isfinite() is needed.
    // Empty text needs its own test, because end then also stands at the terminator.
    if (text.empty() || *end != '\0' || !std::isfinite(value) || value < min || value > max) {
      field.fail(fmt::format("'{}' is not a number from {} to {}", text, min, max));
    }
    return value;
  }

 private:
  Field field_;
};

// One entry of broker.hosts: "HOST:PORT", or "[ADDRESS]:PORT" for IPv6.
BrokerNode read_node(const Field& field) {
  const auto text = MapReader::scalar(field);
  const auto colon = text.rfind(':');
  BrokerNode node;
  if (colon != std::string::npos) {
    node.host = text.substr(0, colon);
    if (node.host.size() > 2 && node.host.front() == '[' && node.host.back() == ']') {
      node.host = node.host.substr(1, node.host.size() - 2);
    } else if (node.host.find(':') != std::string::npos) {
      node.host.clear();  // an IPv6 address without its brackets
    }
  }
  const auto port = colon == std::string::npos ? std::string() : text.substr(colon + 1);
  int value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (node.host.empty() || port.empty() || error != std::errc() ||
      end != port.data() + port.size() || value < 1 || value > 65535) {
    field.fail(fmt::format("'{}' is not HOST:PORT (a port from 1 to 65535)", text));
  }
  node.port = value;
  return node;
}

// broker.hosts, or broker.host with broker.port: one or the other.
std::vector<BrokerNode> read_nodes(const MapReader& map) {
  const auto hosts = map.get("hosts");
  if (!hosts) {
    BrokerNode node{map.string("host", "127.0.0.1"),
                    static_cast<int>(map.integer("port", 1883, 1, 65535))};
    if (node.host.empty()) map.require("host").fail("must not be empty");
    return {node};
  }
  for (const auto* single : {"host", "port"}) {
    if (map.get(single)) {
      map.require(single).fail(fmt::format(
          "give either broker.hosts or broker.host and broker.port, not both (hosts is on line {})",
          hosts->line));
    }
  }
  if (!hosts->node.IsSequence() || hosts->node.size() == 0) {
    hosts->fail("must be a list of one or more \"HOST:PORT\"");
  }
  std::vector<BrokerNode> nodes;
  for (std::size_t i = 0; i < hosts->node.size(); ++i) {
    const auto entry = hosts->node[i];
    const Field here{entry, fmt::format("{}[{}]", hosts->key, i), line_of(entry, hosts->line)};
    auto node = read_node(here);
    for (std::size_t j = 0; j < nodes.size(); ++j) {
      if (nodes[j].host == node.host && nodes[j].port == node.port) {
        here.fail(fmt::format("'{}' is listed before, as {}[{}]", node_text(node), hosts->key, j));
      }
    }
    nodes.push_back(std::move(node));
  }
  return nodes;
}

BrokerConfig read_broker(const Field& field) {
  const MapReader map(
      field, {"host", "port", "hosts", "client_id", "username", "password", "tls", "qos",
              "keepalive", "reconnect", "in_flight", "resend_window_ms", "connect_timeout"});
  BrokerConfig broker;
  broker.nodes = read_nodes(map);
  broker.client_id = map.string("client_id", broker.client_id);
  if (!topic_safe(broker.client_id)) {
    map.require("client_id").fail("must be 1 to 64 letters, digits, '-', '_' or '.'");
  }
  broker.username = map.string("username", "");
  broker.password = map.string("password", "");
  if (!broker.password.empty() && broker.username.empty()) {
    map.require("password").fail("is given without a username");
  }
  if (const auto tls = map.get("tls")) {
    const MapReader tls_map(*tls, {"ca_file", "cert_file", "key_file"});
    TlsFiles files;
    for (auto [key, target] :
         {std::pair{"ca_file", &files.ca_file}, std::pair{"cert_file", &files.cert_file},
          std::pair{"key_file", &files.key_file}}) {
      *target = tls_map.string(key, "");
      if (!target->empty() && !std::filesystem::is_regular_file(*target)) {
        tls_map.require(key).fail("'" + *target + "' is not a readable file");
      }
    }
    if (files.ca_file.empty()) tls_map.require("ca_file");
    if (files.cert_file.empty() != files.key_file.empty()) {
      tls->fail("cert_file and key_file go together");
    }
    broker.tls = files;
  }
  // QoS 2 is not offered: across a broker restart libmosquitto lost
  // messages under it here, where QoS 1 with `seq` loses none.
  broker.qos = static_cast<int>(map.integer("qos", broker.qos, 0, 1));
  broker.keepalive = static_cast<int>(map.integer("keepalive", broker.keepalive, 5, 3600));
  broker.in_flight = static_cast<int>(map.integer("in_flight", broker.in_flight, 1, 65535));
  broker.connect_timeout = map.number("connect_timeout", broker.connect_timeout, 0.5, 600);
  broker.resend_window_ms =
      static_cast<int>(map.integer("resend_window_ms", broker.resend_window_ms, 0, 600000));
  if (const auto reconnect = map.get("reconnect")) {
    const MapReader r(*reconnect, {"initial", "max"});
    broker.reconnect_initial = r.number("initial", broker.reconnect_initial, 0.01, 1.0);
    broker.reconnect_max = r.number("max", broker.reconnect_max, broker.reconnect_initial, 3600);
  }
  return broker;
}

StoreConfig read_store(const Field& field) {
  const MapReader map(field, {"enabled", "path", "sync", "max_mib"});
  StoreConfig store;
  if (const auto enabled = map.get("enabled")) {
    const auto text = MapReader::scalar(*enabled);
    if (text != "true" && text != "false") enabled->fail("must be true or false");
    store.enabled = text == "true";
  }
  store.path = map.string("path", store.path);
  if (store.path.empty()) map.require("path").fail("must not be empty");
  store.sync = map.number("sync", store.sync, 0, 60);
  store.max_mib = static_cast<std::size_t>(map.integer("max_mib", 1024, 1, 1048576));
  return store;
}

PollPeriods read_poll(const Field& field) {
  const MapReader map(field, {"state", "weight", "vcc"});
  PollPeriods poll;
  for (auto [key, target] : {std::pair{"state", &poll.state}, std::pair{"weight", &poll.weight},
                             std::pair{"vcc", &poll.vcc}}) {
    // A key that is absent leaves its period empty, which means not polled, while 0 is kept as a
    // real period.
    if (const auto f = map.get(key)) *target = MapReader::to_number(*f, 0.0, 86400.0);
  }
  // The optionals are tested, not their values, so weight: 0 alone is enough.
  if (!poll.state && !poll.weight && !poll.vcc) field.fail("names no reading (state, weight, vcc)");
  return poll;
}

Calibration read_calibration(const Field& field) {
  const MapReader map(field, {"coefficients", "unit"});
  Calibration calibration;
  const auto coefficients = map.require("coefficients");
  if (!coefficients.node.IsSequence() || coefficients.node.size() < 1 ||
      coefficients.node.size() > 5) {
    coefficients.fail("must be a list of 1 to 5 numbers, constant first");
  }
  // Entries not given keep their 0: [2, 0.5] yields 2, 0.5, 0, 0, 0. Each number gets its own
  // Field, so an error can name devices[0].calibration.coefficients[1].
  for (std::size_t i = 0; i < coefficients.node.size(); ++i) {
    const auto node = coefficients.node[i];
    calibration.coefficients[i] = MapReader::to_number(
        Field{node, fmt::format("{}[{}]", coefficients.key, i), line_of(node, coefficients.line)},
        -1e300, 1e300);
  }
  calibration.unit = map.string("unit", "");
  return calibration;
}

DeviceConfig read_device(const Field& field) {
  const MapReader map(field, {"name", "plc", "wr", "poll", "calibration"});
  DeviceConfig device;
  const auto name = map.require("name");
  device.name = MapReader::scalar(name);
  if (!topic_safe(device.name)) name.fail("must be 1 to 64 letters, digits, '-', '_' or '.'");
  // The gateway publishes under SITE/gateway/, where a device of that name would mix its topics
  // with the gateway's.
  if (device.name == "gateway") name.fail("'gateway' names the gateway's own topics");
  const auto plc = map.get("plc");
  const auto wr = map.get("wr");
  // Equal when both links are given or neither is. With both, the error points at wr; with
  // neither, at the device and its missing plc key.
  if (plc.has_value() == wr.has_value()) {
    (plc ? *wr : Field{field.node, field.key + ".plc", field.line})
        .fail("a device has either a plc (Modbus TCP) or a wr (Modbus RTU) link");
  }
  if (plc) {
    const MapReader link(*plc, {"address", "port"});
    tools::TcpEndpoint endpoint;
    const auto address = link.require("address");
    const auto error = tools::parse_tcp(MapReader::scalar(address), 502, endpoint);
    // The port has its own key, so an address with a colon is refused even when parse_tcp()
    // accepts it. The port that counts is set below.
    if (!error.empty() || MapReader::scalar(address).find(':') != std::string::npos) {
      address.fail(error.empty() ? "give the port under port" : error);
    }
    endpoint.port = static_cast<uint16_t>(link.integer("port", 502, 1, 65535));
    device.link = endpoint;
  } else {
    const MapReader link(*wr, {"device", "baud", "parity", "data_bits", "stop_bits"});
    tools::SerialEndpoint endpoint;
    const auto path = link.require("device");
    endpoint.device = MapReader::scalar(path);
    if (endpoint.device.empty()) path.fail("must not be empty");
    endpoint.baud = static_cast<int>(link.integer("baud", 9600, 1, 4000000));
    const auto parity = link.string("parity", "N");
    if (parity != "N" && parity != "E" && parity != "O") {
      link.require("parity").fail("must be N, E or O");
    }
    endpoint.parity = parity[0];
    endpoint.data_bits = static_cast<int>(link.integer("data_bits", 8, 5, 8));
    endpoint.stop_bits = static_cast<int>(link.integer("stop_bits", 1, 1, 2));
    device.link = endpoint;
  }
  device.poll = read_poll(map.require("poll"));
  if (const auto calibration = map.get("calibration")) {
    device.calibration = read_calibration(*calibration);
  }
  return device;
}

// Devices on one serial line share its settings; names are unique.
void check_devices(const Field& devices, const std::vector<DeviceConfig>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Each device is compared with the ones before it, so the later one of a pair is reported and
    // the earlier one is named in the message.
    for (std::size_t j = 0; j < i; ++j) {
      const auto node = devices.node[i];
      const Field here{node, fmt::format("devices[{}]", i), line_of(node, devices.line)};
      if (list[i].name == list[j].name) {
        here.fail(fmt::format("the name '{}' is taken by devices[{}]", list[i].name, j));
      }
      // Null for a TCP device, so only pairs of serial devices are compared. Gateway makes one
      // Line per device path and takes its baud from the first device there, so the settings must
      // agree.
      const auto* a = std::get_if<tools::SerialEndpoint>(&list[i].link);
      const auto* b = std::get_if<tools::SerialEndpoint>(&list[j].link);
      if (a && b && a->device == b->device &&
          (a->baud != b->baud || a->parity != b->parity || a->data_bits != b->data_bits ||
           a->stop_bits != b->stop_bits)) {
        here.fail(
            fmt::format("the serial line {} has other settings in devices[{}]", a->device, j));
      }
    }
  }
}

Encoding read_encoding(const Field& field) {
  const auto text = MapReader::scalar(field);
  if (text == "json") return Encoding::json;
  if (text == "sparkplug") return Encoding::sparkplug;
  if (text == "both") return Encoding::both;
  field.fail(fmt::format("'{}' is not json, sparkplug or both", text));
}

// The bdSeq file: beside the configuration unless given, or in the
// service's state directory when systemd names one.
std::string default_bdseq_file(const std::string& config_path, const std::string& edge_node) {
  const auto name = edge_node + ".bdseq";
  if (const char* state = std::getenv("STATE_DIRECTORY"); state && *state) {
    return (std::filesystem::path(state) / name).string();
  }
  return (std::filesystem::path(config_path).parent_path() / name).string();
}

void read_sparkplug(const Field& field, SparkplugConfig& sparkplug) {
  const MapReader map(field, {"group", "edge_node", "bdseq_file"});
  for (const auto* key : {"group", "edge_node"}) {
    if (const auto id = map.get(key)) {
      const auto text = MapReader::scalar(*id);
      if (!topic_safe(text)) id->fail("must be 1 to 64 letters, digits, '-', '_' or '.'");
      (std::string_view(key) == "group" ? sparkplug.group : sparkplug.edge_node) = text;
    }
  }
  sparkplug.bdseq_file = map.string("bdseq_file", sparkplug.bdseq_file);
}

HomeAssistantConfig read_homeassistant(const Field& field) {
  HomeAssistantConfig ha;
  const MapReader map(field, {"discovery_prefix"});
  if (const auto prefix = map.get("discovery_prefix")) {
    ha.discovery_prefix = MapReader::scalar(*prefix);
    if (!topic_safe(ha.discovery_prefix)) {
      prefix->fail("must be 1 to 64 letters, digits, '-', '_' or '.'");
    }
  }
  return ha;
}

Config read_config(const YAML::Node& root, const std::string& path) {
  const Field top{root, "", 1};
  if (!root.IsMap()) top.fail("the file must hold a mapping (site, broker, devices)");
  const MapReader map(top, {"site", "broker", "backoff", "buffer", "store", "counters_period",
                            "shutdown_flush", "devices", "encoding", "sparkplug", "homeassistant"});
  Config config;
  const auto site = map.require("site");
  config.site = MapReader::scalar(site);
  if (!topic_safe(config.site)) site.fail("must be 1 to 64 letters, digits, '-', '_' or '.'");
  if (const auto broker = map.get("broker")) config.broker = read_broker(*broker);
  if (const auto backoff = map.get("backoff")) {
    const MapReader b(*backoff, {"initial", "max"});
    config.backoff.initial = b.number("initial", config.backoff.initial, 0.01, 3600);
    config.backoff.max = b.number("max", config.backoff.max, config.backoff.initial, 86400);
  }
  config.buffer = static_cast<std::size_t>(map.integer("buffer", 10000, 1, 10000000));
  if (const auto store = map.get("store")) config.store = read_store(*store);
  config.counters_period = map.number("counters_period", config.counters_period, 0.1, 86400);
  config.shutdown_flush = map.number("shutdown_flush", config.shutdown_flush, 0, 60);
  const auto devices = map.require("devices");
  if (!devices.node.IsSequence() || devices.node.size() == 0) {
    devices.fail("must be a list of one or more devices");
  }
  for (std::size_t i = 0; i < devices.node.size(); ++i) {
    const auto node = devices.node[i];
    config.devices.push_back(
        read_device(Field{node, fmt::format("devices[{}]", i), line_of(node, devices.line)}));
  }
  check_devices(devices, config.devices);
  if (const auto encoding = map.get("encoding")) config.encoding = read_encoding(*encoding);
  config.sparkplug.group = config.site;
  config.sparkplug.edge_node = config.broker.client_id;
  if (const auto sparkplug = map.get("sparkplug")) {
    read_sparkplug(*sparkplug, config.sparkplug);
  }
  if (!topic_safe(config.sparkplug.edge_node) && sparkplug_readings(config)) {
    top.fail(
        "sparkplug.edge_node must be given: the client_id is not 1 to 64 letters, digits, "
        "'-', '_' or '.'");
  }
  if (config.sparkplug.bdseq_file.empty()) {
    config.sparkplug.bdseq_file = default_bdseq_file(path, config.sparkplug.edge_node);
  }
  if (const auto ha = map.get("homeassistant")) {
    if (!json_readings(config)) ha->fail("needs the JSON topics (encoding: json or both)");
    config.homeassistant = read_homeassistant(*ha);
    // Home Assistant's ids have no '.': names that differ only there would share one.
    const auto id = [](std::string name) {
      std::replace(name.begin(), name.end(), '.', '_');
      return name;
    };
    for (std::size_t i = 0; i < config.devices.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (id(config.devices[i].name) == id(config.devices[j].name)) {
          ha->fail(
              fmt::format("devices[{}] and devices[{}] ('{}', '{}') would be one Home "
                          "Assistant device",
                          j, i, config.devices[j].name, config.devices[i].name));
        }
      }
    }
  }
  return config;
}

}  // namespace

std::string node_text(const BrokerNode& node) {
  return node.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", node.host, node.port)
                                                  : fmt::format("{}:{}", node.host, node.port);
}

std::string nodes_text(const std::vector<BrokerNode>& nodes) {
  std::string text;
  for (const auto& node : nodes) text += (text.empty() ? "" : ", ") + node_text(node);
  return text;
}

ConfigResult load_config(const std::string& path) {
  std::ifstream in(path);  // as YAML::LoadFile opens it
  if (!in)
    return {std::nullopt, fmt::format("{}: cannot be read ({})", path, std::strerror(errno))};
  return load_config(in, path);
}

ConfigResult load_config(std::istream& in, const std::string& path) {
  try {
    const auto root = YAML::Load(in);
    return {read_config(root, path), {}};
  } catch (const Problem& p) {
    return {std::nullopt,
            fmt::format("{}:{}: {}: {}", path, p.line, p.key.empty() ? "(top)" : p.key, p.what)};
  } catch (const YAML::Exception& e) {
    return {std::nullopt, fmt::format("{}:{}: (syntax): {}", path, e.mark.line + 1, e.msg)};
  }
}

}  // namespace fieldlink::gateway
