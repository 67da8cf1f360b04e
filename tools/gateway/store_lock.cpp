#include "store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace fieldlink::gateway {

StoreLock::~StoreLock() {
  if (fd_ >= 0) close(fd_);
}

std::string StoreLock::take(const std::string& directory, const std::string& client_id) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  const auto path = (std::filesystem::path(directory) / (client_id + ".lock")).string();
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return {};
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    close(fd);
    if (!held) return {};
    return "the store " + (std::filesystem::path(directory) / (client_id + ".sqlite")).string() +
           " is in use by another gateway with the client_id " + client_id +
           ": one gateway runs on a store at a time";
  }
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  return {};
}

}  // namespace fieldlink::gateway
