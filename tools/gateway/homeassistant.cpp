#include "homeassistant.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "nlohmann/json.hpp"

namespace fieldlink::gateway::homeassistant {
namespace {

using nlohmann::json;

// Home Assistant's ids: letters, digits, '_' and '-'.
std::string id_text(const std::string& text) {
  std::string out = text;
  for (auto& c : out) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '_';
  }
  return out;
}

std::string node_id(const Config& config) {
  return id_text("fieldlink_" + config.site + "_" + config.broker.client_id);
}

std::string site_prefix(const Config& config) { return "fieldlink/" + config.site + "/"; }

std::string gateway_topic(const Config& config, const char* leaf) {
  return site_prefix(config) + "gateway/" + config.broker.client_id + "/" + leaf;
}

// The units of Home Assistant's weight device class.
bool mass_unit(const std::string& unit) {
  static constexpr std::array<const char*, 7> kUnits = {"kg", "g", "mg", "µg", "oz", "lb", "st"};
  return std::find(kUnits.begin(), kUnits.end(), unit) != kUnits.end();
}

struct Entity {
  std::string object_id;
  json config;
};

json gateway_availability(const Config& config) {
  return {{"topic", gateway_topic(config, "status")},
          {"value_template", "{{ value_json.status }}"}};
}

std::vector<Entity> entities(const Config& config) {
  std::vector<Entity> out;
  const json gateway_device = {{"identifiers", json::array({node_id(config)})},
                               {"name", "fieldlink gateway " + config.broker.client_id},
                               {"manufacturer", "fieldlink"},
                               {"model", "fieldlink-gateway"}};
  out.push_back({"gateway_readings",
                 {{"name", "Readings"},
                  {"state_topic", gateway_topic(config, "counters")},
                  {"value_template", "{{ value_json.readings }}"},
                  {"state_class", "total_increasing"},
                  {"availability", json::array({gateway_availability(config)})},
                  {"device", gateway_device}}});
  for (const auto& device : config.devices) {
    const auto prefix = site_prefix(config) + device.name + "/";
    const auto device_id = id_text("fieldlink_" + config.site + "_" + device.name);
    const json block = {{"identifiers", json::array({device_id})},
                        {"name", device.name},
                        {"manufacturer", "fieldlink"},
                        {"model", std::holds_alternative<tools::TcpEndpoint>(device.link)
                                      ? "PLC device over Modbus TCP"
                                      : "Wr device over Modbus RTU"},
                        {"via_device", node_id(config)}};
    const json availability =
        json::array({{{"topic", prefix + "availability"},
                      {"value_template",
                       "{{ 'online' if value_json.availability == 'online' else 'offline' }}"}},
                     gateway_availability(config)});
    const auto add = [&](const char* what, const char* name, const char* leaf, const char* value,
                         json extra) {
      json config_json = {{"name", name},
                          {"unique_id", device_id + "_" + what},
                          {"state_topic", prefix + leaf},
                          {"value_template", std::string("{{ value_json.") + value + " }}"},
                          {"availability", availability},
                          {"availability_mode", "all"},
                          {"device", block}};
      config_json.update(extra);
      out.push_back({id_text(device.name) + "_" + what, std::move(config_json)});
    };
    if (device.poll.weight) {
      add("weight", "Weight", "reading", "raw", {{"state_class", "measurement"}});
      if (device.calibration) {
        // A calibration without a unit has none (an empty one would be a unit "").
        json extra = {{"state_class", "measurement"}};
        const auto& unit = device.calibration->unit;
        if (!unit.empty()) extra["unit_of_measurement"] = unit;
        if (mass_unit(unit)) extra["device_class"] = "weight";
        add("calibrated", "Calibrated weight", "reading", "calibrated", extra);
      }
    }
    if (device.poll.state) add("state", "State", "state", "name", json::object());
    if (device.poll.vcc) {
      add("supply", "Supply voltage", "vcc", "volts",
          {{"unit_of_measurement", "V"},
           {"device_class", "voltage"},
           {"state_class", "measurement"}});
    }
  }
  for (auto& entity : out) {
    if (!entity.config.contains("unique_id")) {
      entity.config["unique_id"] = node_id(config) + "_" + entity.object_id;
    }
  }
  return out;
}

std::string config_topic(const HomeAssistantConfig& ha, const Config& config,
                         const std::string& object_id) {
  return ha.discovery_prefix + "/sensor/" + node_id(config) + "/" + object_id + "/config";
}

}  // namespace

std::vector<Message> discovery_messages(const Config& config, const HomeAssistantConfig& ha) {
  std::vector<Message> out;
  for (const auto& entity : entities(config)) {
    out.push_back({config_topic(ha, config, entity.object_id), entity.config.dump(), true, false});
  }
  return out;
}

std::string own_configs(const Config& config, const HomeAssistantConfig& ha) {
  return ha.discovery_prefix + "/+/" + node_id(config) + "/+/config";
}

std::optional<Message> removal(const Config& config, const HomeAssistantConfig& ha,
                               const std::string& topic, std::string_view payload) {
  const auto head = ha.discovery_prefix + "/";
  const auto node = "/" + node_id(config) + "/";
  if (payload.empty() || topic.compare(0, head.size(), head) != 0 ||
      topic.find(node) == std::string::npos) {
    return std::nullopt;
  }
  for (const auto& entity : entities(config)) {
    if (topic == config_topic(ha, config, entity.object_id)) return std::nullopt;
  }
  return Message{topic, "", true, false};
}

}  // namespace fieldlink::gateway::homeassistant
