#include "log_lines.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace fieldlink::console {
namespace {

// The whole of `text`, past interruptions; false when the output is gone.
// Straight to the descriptor: a write held up here holds no stdio lock that
// the program's exit would wait for.
bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
#ifdef _WIN32
    const int n = ::_write(fd, text.data() + done, static_cast<unsigned>(text.size() - done));
#else
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
#endif
    if (n <= 0) {
#ifndef _WIN32
      if (n < 0 && errno == EINTR) continue;
#endif
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

struct LogLines::Shared {
  int fd = 1;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> lines;
  std::size_t dropped = 0;         // in all
  std::size_t dropped_untold = 0;  // not logged yet
  bool writing = false;            // the thread has lines in hand
  bool stopping = false;

  void run() {
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [&] { return stopping || !lines.empty() || dropped_untold > 0; });
      if (lines.empty() && dropped_untold == 0) return;  // stopping, all written
      std::string out;
      for (const auto& line : lines) out += line;
      lines.clear();
      if (const std::size_t n = std::exchange(dropped_untold, 0); n > 0)
        out += fmt::format("fieldlink: {} log line{} dropped: standard output was not read\n", n,
                           n == 1 ? "" : "s");
      writing = true;
      lock.unlock();
      write_all(fd, out);
      lock.lock();
      writing = false;
      changed.notify_all();
    }
  }
};

LogLines::LogLines(int fd) : shared_(std::make_shared<Shared>()) {
  shared_->fd = fd;
  std::thread([shared = shared_] { shared->run(); }).detach();
}

LogLines::~LogLines() {
  std::unique_lock lock(shared_->mutex);
  shared_->stopping = true;
  shared_->changed.notify_all();
  shared_->changed.wait_for(lock, std::chrono::seconds(1), [&] {
    return shared_->lines.empty() && shared_->dropped_untold == 0 && !shared_->writing;
  });
}

void LogLines::write(const std::string& text) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->lines.size() >= kQueued) {
      ++shared_->dropped;
      ++shared_->dropped_untold;
      return;
    }
    shared_->lines.push_back("fieldlink: " + text + "\n");
  }
  shared_->changed.notify_all();
}

std::size_t LogLines::dropped() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->dropped;
}

}  // namespace fieldlink::console
