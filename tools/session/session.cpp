#include "session.h"

#include "output.h"

namespace fieldlink::cli {

namespace {

// ": cause", or nothing when there is none to tell.
std::string told(const std::string& cause) { return cause.empty() ? "" : ": " + cause; }

// Why the library's last call on this thread failed, as the library says it.
std::string last_failure() {
  char text[FIELDLINK_ERROR_TEXT_SIZE];
  return GetLastDeviceError(text, sizeof text) == FIELDLINK_ERROR_NONE ? "" : text;
}

}  // namespace

Session::Session(const Target& target, Trace& trace) : trace_(trace) {
  if (const auto* tcp = std::get_if<tools::TcpEndpoint>(&target)) {
    name_ = "the PLC device at " + tools::to_string(*tcp);
    handle_ = CreatePlcDevice(tcp->address.c_str(), tcp->port);
    if (!handle_) throw Failure("cannot make a Modbus TCP handle for " + tools::to_string(*tcp));
    if (ConnectDevice(handle_) != 0) {
      const std::string cause = last_failure();
      DestroyDevice(handle_);
      trace_.take();
      throw Failure("cannot connect to " + name_ + " (Modbus TCP)" + told(cause));
    }
  } else {
    const auto& rtu = std::get<tools::SerialEndpoint>(target);
    name_ = "the Wr device on " + rtu.device;
    handle_ =
        CreateWrDevice(rtu.device.c_str(), rtu.baud, rtu.parity, rtu.data_bits, rtu.stop_bits);
    if (!handle_) throw Failure("cannot make a Modbus RTU handle for " + tools::to_string(rtu));
    if (ConnectDevice(handle_) != 0) {
      const std::string cause = last_failure();
      DestroyDevice(handle_);
      trace_.take();
      throw Failure("cannot open the serial port " + tools::to_string(rtu) + told(cause));
    }
  }
  trace_.take();
}

Session::~Session() {
  Disconnect(handle_);
  DestroyDevice(handle_);
  trace_.take();
}

std::string Session::failure_cause() const {
  trace_.take();  // the lines of -v, shown as the operation ends
  return last_failure();
}

void Session::check(int result, int expected, const std::string& what) const {
  const std::string cause = failure_cause();
  if (result == expected) return;
  throw Failure(
      what + " failed on " + name_ +
      (cause.empty() ? " (no reply in time, an exception reply or a broken link)" : ": " + cause));
}

}  // namespace fieldlink::cli
