// One device handle of the library, from creation to DestroyDevice: made
// and connected by the constructor, disconnected and freed by the
// destructor.
#pragma once

#include <string>
#include <variant>

#include "diagnosis.h"
#include "endpoint.h"
#include "fieldlink.h"

namespace fieldlink::cli {

using Target = std::variant<tools::TcpEndpoint, tools::SerialEndpoint>;

class Session {
 public:
  // `trace` shows the library's lines as the operations end (-v).
  Session(const Target& target, Trace& trace);  // throws Failure
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  DeviceHandle handle() const { return handle_; }
  // "the PLC device at 127.0.0.1:1502" or "the Wr device on /dev/ttyUSB0".
  const std::string& name() const { return name_; }

  // Throws Failure naming the device, `what` and the cause unless result
  // is `expected`.
  void check(int result, int expected, const std::string& what) const;

  // The cause of the last failed call, as GetLastDeviceError gives it: "no
  // reply within 0.5 s", "exception 2 (illegal data address)"...; empty
  // when no call has failed.
  std::string failure_cause() const;

 private:
  Trace& trace_;
  DeviceHandle handle_ = nullptr;
  std::string name_;
};

}  // namespace fieldlink::cli
