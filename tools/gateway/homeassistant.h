// Home Assistant's MQTT discovery: one retained config message per entity
// (the weight, the calibrated weight with its unit, the state by its name,
// the supply voltage in volts; the gateway's reading count), each field
// device one Home Assistant device reached through the gateway's, with the
// availability of both. The configs of entities the configuration no
// longer has are found among the retained ones under the gateway's node id
// and removed (an empty retained message).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "outbox.h"

namespace fieldlink::gateway::homeassistant {

// Every entity's config message, retained.
std::vector<Message> discovery_messages(const Config& config, const HomeAssistantConfig& ha);

// What the gateway subscribes to, to find configs of its own from before.
std::string own_configs(const Config& config, const HomeAssistantConfig& ha);

// A retained config under the gateway's node id that is not among its
// entities now: the message that removes it. Nothing for any other topic.
std::optional<Message> removal(const Config& config, const HomeAssistantConfig& ha,
                               const std::string& topic, std::string_view payload);

}  // namespace fieldlink::gateway::homeassistant
