#include "diagnosis.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace fieldlink::cli {
namespace {

constexpr const char* kVariable = "FIELDLINK_TRACE";
// Past this size the file is emptied between operations, so that a long
// watch does not fill the disk.
constexpr long kMaxTraceBytes = 1 << 20;

// A new empty file in the temporary folder; empty when none can be made.
std::string make_temporary_file() {
#ifdef _WIN32
  char folder[MAX_PATH + 1];
  char path[MAX_PATH + 1];
  const DWORD n = GetTempPathA(sizeof folder, folder);
  if (n == 0 || n > MAX_PATH || GetTempFileNameA(folder, "flt", 0, path) == 0) return "";
  return path;
#else
  std::error_code ec;
  std::string path = (std::filesystem::temp_directory_path(ec) / "fieldlink-trace-XXXXXX").string();
  if (ec) path = "/tmp/fieldlink-trace-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) return "";
  close(fd);
  return path;
#endif
}

void set_variable(const std::string& value) {
#ifdef _WIN32
  // The process environment itself, where the library looks.
  SetEnvironmentVariableA(kVariable, value.c_str());
#else
  setenv(kVariable, value.c_str(), 1);
#endif
}

#ifndef _WIN32
// The user's own trace, opened as the library opens it: O_NONBLOCK, so that a
// FIFO without a reader holds neither the open nor a write; a FIFO held open
// for reading too, so that it can be opened without a reader and one whose
// reader goes away raises no SIGPIPE. -1 when it cannot be opened.
int open_forward(const char* path) {
  constexpr int kFlags = O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK;
  int fd = open(path, O_WRONLY | kFlags, 0644);
  struct stat st {};
  const bool fifo = fd >= 0 ? fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) : errno == ENXIO;
  if (fifo) {
    if (fd >= 0) close(fd);
    fd = open(path, O_RDWR | kFlags, 0644);
  }
  return fd;
}

// One line whole, or (a pipe without room for it) none.
void write_forward(int fd, const std::string& line) {
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return;
  ssize_t n;
  do {
    n = write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}
#endif

}  // namespace

Trace::Trace(bool echo) : echo_(echo) {
  const char* user = std::getenv(kVariable);
  if (user != nullptr && *user != '\0') {
    if (std::strcmp(user, "stderr") == 0) {
      echo_ = true;
    } else {
#ifdef _WIN32
      forward_ = std::fopen(user, "ab");
#else
      forward_fd_ = open_forward(user);
#endif
    }
  }
  // Nobody to show the lines to: the trace stays off (the causes of
  // failures come from the library, not from the trace).
  if (!echo_ && forward_ == nullptr && forward_fd_ < 0) return;
  path_ = make_temporary_file();
  if (path_.empty()) return;
  in_ = std::fopen(path_.c_str(), "rb");
  if (in_ != nullptr) set_variable(path_);
}

Trace::~Trace() {
  take();
  if (in_ != nullptr) std::fclose(in_);
  if (forward_ != nullptr) std::fclose(forward_);
#ifndef _WIN32
  if (forward_fd_ >= 0) close(forward_fd_);
#endif
  remove_file();
}

void Trace::remove_file() {
  if (!path_.empty()) std::remove(path_.c_str());
}

std::vector<std::string> Trace::take() {
  std::vector<std::string> lines;
  if (in_ == nullptr) return lines;
  std::clearerr(in_);
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, in_)) > 0) {
    pending_.append(chunk, n);
    std::size_t start = 0;
    for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(pending_.substr(start, end - start));
    pending_.erase(0, start);
  }
  for (const auto& line : lines) {
    if (echo_) fmt::print(stderr, "{}\n", line);
    if (forward_ != nullptr) fmt::print(forward_, "{}\n", line);
#ifndef _WIN32
    if (forward_fd_ >= 0) write_forward(forward_fd_, line + "\n");
#endif
  }
  if (echo_) std::fflush(stderr);
  if (forward_ != nullptr) std::fflush(forward_);
  // The library writes only while the tool calls it, so nothing is lost
  // when the file is emptied here, between two calls.
  if (pending_.empty() && std::ftell(in_) > kMaxTraceBytes) {
    std::error_code ec;
    std::filesystem::resize_file(path_, 0, ec);
    if (!ec) std::fseek(in_, 0, SEEK_SET);
  }
  return lines;
}

}  // namespace fieldlink::cli
