// One gateway at a time on a store: a second one started with the same
// client id and store (by hand beside the service, say) would number its
// readings from the same last seq as the first, and a subscriber would get
// one seq with two payloads. The lock is the kernel's (flock), so a gateway
// that died holds nothing.
#pragma once

#include <string>

namespace fieldlink::gateway {

class StoreLock {
 public:
  StoreLock() = default;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock();

  // Takes the lock of the store of `client_id` in `directory` for as long
  // as this lives: an empty text, or why not when another process holds
  // it. Where the lock file cannot be made at all the store fails too (and
  // says why as it runs): nothing is held then, and no error given.
  std::string take(const std::string& directory, const std::string& client_id);

 private:
  int fd_ = -1;
};

}  // namespace fieldlink::gateway
