/*
 * Brings up the simulator's devices in the constructor: first one pan per device number, then the
 * TCP devices as a group, then the RTU devices one by one. Each then passes through equip(), which
 * attaches its model, fault policy and log monitor and finds its pan by number, so the pans must
 * exist first. A failed start becomes a SetupError, and devices already running end with their
 * unique_ptrs.
 */
#include "plant.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

namespace fieldlink::sim {
namespace td = fieldlink::testdevice;
namespace {

// The last part of a device's failure ("... bind: Address already in use").
std::string reason(const std::exception& e) {
  const std::string text = e.what();
  const auto colon = text.rfind(": ");
  return colon == std::string::npos ? text : text.substr(colon + 2);
}

}  // namespace

Plant::Plant(const PlantSettings& s, Notice notice, std::shared_ptr<RequestLog> log) {
  // A serial port takes precedence: pty_devices is then ignored and there is one RTU device. With
  // 3 TCP devices and 1 RTU device, three pans are made and RTU device 1 shares the first with TCP
  // device 1.
  const std::size_t rtu_count = s.serial ? 1 : s.pty_devices;
  const std::size_t count = std::max(s.tcp_devices, rtu_count);
  for (std::size_t i = 0; i < count; ++i) pans_.push_back(std::make_shared<Pan>(s.model.settle));
  const bool many = count > 1;

  if (s.tcp_devices > 0) {
    // Built outside the try block because the handler needs it. Port 1502 with 3 devices reads
    // "1502 to 1504"; port 0 shows no range, as each device gets its own free port.
    const std::string where =
        s.tcp_devices == 1 || s.first_port == 0
            ? fmt::format("{}:{}", s.address, s.first_port)
            : fmt::format("{}:{} to {}", s.address, s.first_port, s.first_port + s.tcp_devices - 1);
    try {
      tcp_ = td::Device::tcp_many(s.address, s.first_port, s.tcp_devices, s.threads);
    } catch (const std::exception& e) {
      throw SetupError("cannot serve Modbus TCP on " + where, reason(e));
    }
    for (std::size_t i = 0; i < tcp_.size(); ++i) {
      td::Device& device = *tcp_[i];
      device.set_max_connections(s.max_connections);
      const std::string prefix = many ? fmt::format("TCP device {}: ", i + 1) : "TCP: ";
      // Captured by value, since the sink outlives the constructor's arguments.
      device.set_notice_sink([notice, prefix](const std::string& text) { notice(prefix + text); });
      equip(device, i + 1, many ? fmt::format("tcp{}", i + 1) : "tcp", s, log);
      endpoints_.push_back({Endpoint::Kind::tcp, i + 1, s.address, device.port(), {}});
    }
  }
  for (std::size_t i = 0; i < rtu_count; ++i) {
    try {
      if (s.serial) {
        rtu_.push_back(td::Device::rtu_serial(*s.serial));
      } else {
        rtu_.push_back(td::Device::rtu_pty());
      }
    } catch (const std::exception& e) {
      throw SetupError(s.serial ? "cannot serve Modbus RTU on " + s.serial->device
                                : "cannot open a pseudo-terminal for Modbus RTU",
                       reason(e));
    }
    equip(*rtu_.back(), i + 1, many ? fmt::format("rtu{}", i + 1) : "rtu", s, log);
    endpoints_.push_back({Endpoint::Kind::rtu, i + 1, {}, 0, rtu_.back()->pty_path()});
  }
}

Plant::~Plant() { stop(); }

void Plant::stop() {
  for (auto& d : tcp_) d->stop();
  for (auto& d : rtu_) d->stop();
}

void Plant::equip(td::Device& device, std::size_t number, const std::string& link,
                  const PlantSettings& s, const std::shared_ptr<RequestLog>& log) {
  // Nobody reads the device's own record of requests here; kept, it would
  // grow for as long as the simulator runs.
  device.set_request_limit(0);
  // A copy, so that setting the pan leaves the shared settings alone.
  ModelSettings model = s.model;
  model.pan = pans_[number - 1];
  device.set_model(std::make_shared<GrainModel>(model));
  const bool faulty =
      s.fault_devices.empty() ||
      std::find(s.fault_devices.begin(), s.fault_devices.end(), number) != s.fault_devices.end();
  if (faulty && s.faults.misbehaves()) {
    // Held by shared_ptr because copying a std::function copies its lambda: all copies then
    // advance one plan.
    auto plan = std::make_shared<FaultPlan>(s.faults);
    device.set_policy([plan](const td::Request&) { return plan->decide(); });
  }
  if (log) {
    device.set_monitor([log, link](const td::Request& r, const td::Reply& reply) {
      // The connection is 0 over RTU, hence "tcp2#3" but plain "rtu2".
      log->exchange(r.connection > 0 ? fmt::format("{}#{}", link, r.connection) : link, r, reply);
    });
  }
}

}  // namespace fieldlink::sim
