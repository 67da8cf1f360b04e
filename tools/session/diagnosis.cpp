#include "diagnosis.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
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

}  // namespace

Trace::Trace(bool echo) : echo_(echo) {
  const char* user = std::getenv(kVariable);
  if (user != nullptr && *user != '\0') {
    if (std::strcmp(user, "stderr") == 0) {
      echo_ = true;
    } else {
      forward_ = std::fopen(user, "ab");
    }
  }
  path_ = make_temporary_file();
  if (path_.empty()) return;
  in_ = std::fopen(path_.c_str(), "rb");
  if (in_ != nullptr) set_variable(path_);
}

Trace::~Trace() {
  take();
  if (in_ != nullptr) std::fclose(in_);
  if (forward_ != nullptr) std::fclose(forward_);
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
