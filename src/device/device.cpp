#include "device/device.h"

#include "failure/failure.h"

namespace fieldlink::device {

int Device::connect() {
  after_failure_ = false;
  if (link_->open(pause(response_timeout()))) return 0;
  failure::note(failure::last_connect());
  return -1;
}

void Device::disconnect() {
  trace_.disconnect();
  link_->close();
}

}  // namespace fieldlink::device
