#include "line_input.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <iostream>
#else
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace fieldlink::tools {

#ifdef _WIN32

bool LineInput::terminal() { return _isatty(_fileno(stdin)) != 0; }

void LineInput::discard_typed_ahead() {
  if (!terminal()) return;
  FlushConsoleInputBuffer(GetStdHandle(STD_INPUT_HANDLE));
  while (std::cin.rdbuf()->in_avail() > 0) std::cin.get();
}

// A console read ends when Ctrl-C is pressed; the signal handler runs on a
// thread of its own and may set the flag a moment later than that.
std::optional<std::string> LineInput::next() {
  std::string line;
  if (ended_ || stopped_() || !std::getline(std::cin, line) || stopped_()) {
    ended_ = true;
    return std::nullopt;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

#else

bool LineInput::terminal() { return isatty(STDIN_FILENO) != 0; }

void LineInput::discard_typed_ahead() {
  if (!terminal()) return;
  pending_.clear();
  tcflush(STDIN_FILENO, TCIFLUSH);
}

std::optional<std::string> LineInput::next() {
  while (!stopped_()) {
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (ended_) {
      if (pending_.empty()) return std::nullopt;
      std::string line;
      line.swap(pending_);  // a last line without its line end
      return line;
    }
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (poll(&input, 1, 100) <= 0) continue;  // time to look at the flag again
    char buffer[256];
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
    } else {
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  return std::nullopt;
}

#endif

}  // namespace fieldlink::tools
