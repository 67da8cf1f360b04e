// A handle that a test makes itself, owned: disconnected and destroyed when
// it goes out of scope, also when a failing ASSERT ends the test early.
#pragma once

#include <utility>

#include "fieldlink.h"

namespace fieldlink::test {

class OwnedHandle {
 public:
  explicit OwnedHandle(DeviceHandle handle) : handle_(handle) {}
  ~OwnedHandle() {
    if (handle_ == nullptr) return;
    Disconnect(handle_);
    DestroyDevice(handle_);
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  operator DeviceHandle() const { return handle_; }

  // Hands the handle back, for a test that looks at DestroyDevice itself.
  DeviceHandle release() { return std::exchange(handle_, nullptr); }

 private:
  DeviceHandle handle_;
};

}  // namespace fieldlink::test
