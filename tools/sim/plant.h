// The devices that one simulator plays: N PLC devices over Modbus TCP on one
// pool of worker threads, and Wr devices over Modbus RTU (on new
// pseudo-terminals or on a serial port). Device K is the K-th PLC device and
// the K-th Wr device: each has its own register model, fault plan and count
// of requests, and the two of one number share their pan (as the one PLC
// device and the one Wr device of a small simulator always have).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fault_plan.h"
#include "fieldlink/testdevice.h"
#include "grain_model.h"
#include "pan.h"
#include "request_log.h"

namespace fieldlink::sim {

struct PlantSettings {
  std::size_t tcp_devices = 1;  // 0: none
  std::string address = "127.0.0.1";
  uint16_t first_port = 1502;  // device K on first_port + K - 1; 0: each on a free port
  unsigned threads = 1;
  std::size_t max_connections = 1000;                // per device
  std::size_t pty_devices = 0;                       // Wr devices on new pseudo-terminals
  std::optional<testdevice::SerialSettings> serial;  // or one on this port
  ModelSettings model;                               // its pan is made per device
  FaultSettings faults;
  std::vector<std::size_t> fault_devices;  // the devices that misbehave; empty: all
};

// One endpoint that a host can open.
struct Endpoint {
  enum class Kind { tcp, rtu } kind;
  std::size_t device;   // 1-based
  std::string address;  // tcp
  uint16_t port = 0;    // tcp
  std::string path;     // rtu
};

// Why the plant could not be set up: `what` names the device's end ("cannot
// serve Modbus TCP on 127.0.0.1:1502"), `reason` the system's word.
struct SetupError : std::runtime_error {
  SetupError(const std::string& what, const std::string& reason)
      : std::runtime_error(what + ": " + reason) {}
};

class Plant {
 public:
  using Notice = std::function<void(const std::string&)>;

  // Starts every device; `notice` hears each device's service notices
  // ("TCP: ..." for a single PLC device, "TCP device K: ..." for many).
  // `log` (may be null) hears every request. Throws SetupError.
  Plant(const PlantSettings& settings, Notice notice, std::shared_ptr<RequestLog> log);
  ~Plant();
  Plant(const Plant&) = delete;
  Plant& operator=(const Plant&) = delete;

  const std::vector<Endpoint>& endpoints() const { return endpoints_; }
  // Pan K - 1 of device K.
  const std::vector<std::shared_ptr<Pan>>& pans() const { return pans_; }

  void stop();

 private:
  void equip(testdevice::Device& device, std::size_t number, const std::string& link,
             const PlantSettings& settings, const std::shared_ptr<RequestLog>& log);

  std::vector<std::shared_ptr<Pan>> pans_;
  std::vector<std::unique_ptr<testdevice::Device>> tcp_;
  std::vector<std::unique_ptr<testdevice::Device>> rtu_;
  std::vector<Endpoint> endpoints_;
};

}  // namespace fieldlink::sim
