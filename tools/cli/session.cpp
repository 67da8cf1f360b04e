#include "session.h"

#include "output.h"

namespace fieldlink::cli {

Session::Session(const Target& target) {
  if (const auto* tcp = std::get_if<tools::TcpEndpoint>(&target)) {
    name_ = "the PLC device at " + tools::to_string(*tcp);
    handle_ = CreatePlcDevice(tcp->address.c_str(), tcp->port);
    if (!handle_) throw Failure("cannot make a Modbus TCP handle for " + tools::to_string(*tcp));
    if (ConnectDevice(handle_) != 0) {
      DestroyDevice(handle_);
      throw Failure("cannot connect to " + name_ + " (Modbus TCP)");
    }
  } else {
    const auto& rtu = std::get<tools::SerialEndpoint>(target);
    name_ = "the Wr device on " + rtu.device;
    handle_ =
        CreateWrDevice(rtu.device.c_str(), rtu.baud, rtu.parity, rtu.data_bits, rtu.stop_bits);
    if (!handle_) throw Failure("cannot make a Modbus RTU handle for " + tools::to_string(rtu));
    if (ConnectDevice(handle_) != 0) {
      DestroyDevice(handle_);
      throw Failure("cannot open the serial port " + tools::to_string(rtu));
    }
  }
}

Session::~Session() {
  Disconnect(handle_);
  DestroyDevice(handle_);
}

void Session::check(int result, int expected, const std::string& what) const {
  if (result == expected) return;
  throw Failure(what + " failed on " + name_ +
                " (no reply in time, an exception reply or a broken link)");
}

}  // namespace fieldlink::cli
