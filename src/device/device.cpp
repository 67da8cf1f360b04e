#include "device/device.h"

namespace fieldlink::device {

int Device::connect() {
  after_failure_ = false;
  return link_->open(pause(response_timeout())) ? 0 : -1;
}

void Device::disconnect() {
  trace_.disconnect();
  link_->close();
}

}  // namespace fieldlink::device
