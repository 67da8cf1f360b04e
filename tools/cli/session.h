// One device handle of the library, from creation to DestroyDevice: made
// and connected by the constructor, disconnected and freed by the
// destructor.
#pragma once

#include <string>
#include <variant>

#include "endpoint.h"
#include "fieldlink.h"

namespace fieldlink::cli {

using Target = std::variant<tools::TcpEndpoint, tools::SerialEndpoint>;

class Session {
 public:
  explicit Session(const Target& target);  // throws Failure
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  DeviceHandle handle() const { return handle_; }
  // "the PLC device at 127.0.0.1:1502" or "the Wr device on /dev/ttyUSB0".
  const std::string& name() const { return name_; }

  // Throws Failure naming the device and `what` unless result is `expected`.
  void check(int result, int expected, const std::string& what) const;

 private:
  DeviceHandle handle_ = nullptr;
  std::string name_;
};

}  // namespace fieldlink::cli
