// A connected handle to a test device, on either kind of link: TCP on
// loopback or RTU on a pseudo-terminal.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fieldlink.h"
#include "fieldlink/testdevice.h"

namespace fieldlink::test {

enum class Link { tcp, rtu };

inline std::string link_name(const testing::TestParamInfo<Link>& info) {
  return info.param == Link::tcp ? "Tcp" : "Rtu";
}

inline std::vector<Link> available_links() {
  std::vector<Link> links{Link::tcp};
  if (testdevice::Device::rtu_supported()) links.push_back(Link::rtu);
  return links;
}

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Starts a test device on `link` and makes a handle for it (not connected).
inline DeviceHandle create_handle(Link link, std::unique_ptr<testdevice::Device>& device) {
  if (link == Link::tcp) {
    device = testdevice::Device::tcp();
    return CreatePlcDevice("127.0.0.1", device->port());
  }
  device = testdevice::Device::rtu_pty();
  return CreateWrDevice(device->pty_path().c_str(), 115200, 'N', 8, 1);
}

class LinkTest : public testing::TestWithParam<Link> {
 protected:
  void SetUp() override {
    handle_ = create_handle(GetParam(), device_);
    ASSERT_NE(handle_, nullptr);
    ASSERT_EQ(ConnectDevice(handle_), 0);
  }

  void TearDown() override {
    if (handle_) {
      Disconnect(handle_);
      DestroyDevice(handle_);
    }
  }

  bool tcp() const { return GetParam() == Link::tcp; }

  // Every request so far, with the unit identifier checked on each.
  std::vector<testdevice::Request> requests() const {
    auto all = device_->requests();
    for (const auto& r : all) EXPECT_EQ(r.unit, 1) << "function " << int(r.function);
    return all;
  }

  // The request's PDU (function code onwards), without the link's framing.
  static std::vector<uint8_t> pdu(const testdevice::Request& r, bool tcp) {
    const size_t header = tcp ? 7 : 1;
    const size_t trailer = tcp ? 0 : 2;
    return {r.adu.begin() + header, r.adu.end() - trailer};
  }
  std::vector<uint8_t> pdu(const testdevice::Request& r) const { return pdu(r, tcp()); }

  std::unique_ptr<testdevice::Device> device_;
  DeviceHandle handle_ = nullptr;
};

}  // namespace fieldlink::test
