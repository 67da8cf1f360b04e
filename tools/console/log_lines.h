// The console's log on standard output, written by a thread of its own, so
// that a standard output nobody reads (a full pipe, a terminal held by
// Ctrl-S) holds up no request: lines wait in a bounded queue, those beyond
// it are dropped and counted, and the count is logged once lines go out
// again.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace fieldlink::console {

class LogLines {
 public:
  static constexpr std::size_t kQueued = 1024;  // lines waiting at most

  // Writes to the descriptor `fd` (1: standard output).
  explicit LogLines(int fd = 1);
  // Waits a moment for the lines still queued; a standard output that takes
  // none is left behind.
  ~LogLines();
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // "fieldlink: TEXT" as a line; never waits for the output.
  void write(const std::string& text);

  // Lines dropped so far because the queue was full.
  std::size_t dropped() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace fieldlink::console
