// The simulator's --log: two lines for every request that reached a device,
// the request as it arrived and what went back, one line at a time whatever
// thread serves the device.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "fieldlink/testdevice.h"

namespace fieldlink::sim {

class RequestLog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RequestLog(Clock::time_point start) : start_(start) {}

  // `link` names the device's end: "tcp#3" (its third connection), "rtu".
  void exchange(std::string_view link, const testdevice::Request& request,
                const testdevice::Reply& reply);

 private:
  void line(const std::string& text);
  double seconds(Clock::time_point at) const;

  std::mutex mutex_;
  Clock::time_point start_;
};

}  // namespace fieldlink::sim
