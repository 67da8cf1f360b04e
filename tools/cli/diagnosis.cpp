#include "diagnosis.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "output.h"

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

// The event of a trace line: what follows "<microseconds> #<handle> ".
std::string event_of(const std::string& line) {
  const auto first = line.find(' ');
  if (first == std::string::npos) return "";
  const auto second = line.find(' ', first + 1);
  return second == std::string::npos ? "" : line.substr(second + 1);
}

bool starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// A connection failure as the library names it, in the tool's words.
std::string connection_words(const std::string& reason) {
  if (reason == "no such device") return "no such serial device";
  if (reason == "connection timed out") return "no answer to the connection (timed out)";
  return reason;
}

// "connect tcp 127.0.0.1:1: connection refused" -> "connection refused";
// empty for a connection that opened.
std::string connect_failure_of(const std::string& event) {
  const auto colon = event.rfind(": ");
  if (colon == std::string::npos) return "";
  const std::string result = event.substr(colon + 2);
  return result == "ok" ? "" : result;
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

std::string failure_cause(const std::vector<std::string>& lines) {
  std::string cause;
  std::string connect_failure;  // since the link last opened
  std::string send_failure;
  for (const auto& line : lines) {
    const std::string event = event_of(line);
    if (starts_with(event, "connect ")) {
      connect_failure = connect_failure_of(event);
    } else if (starts_with(event, "send failed: ")) {
      send_failure = event.substr(std::strlen("send failed: "));
    } else if (starts_with(event, "exception ")) {
      cause = event;
    } else if (starts_with(event, "timeout: no reply within ")) {
      const long ms =
          std::strtol(event.c_str() + std::strlen("timeout: no reply within "), nullptr, 10);
      cause = fmt::format("no reply within {:g} s", static_cast<double>(ms) / 1000.0);
      if (event.find(", got ") != std::string::npos) cause += " (only part of one came)";
    } else if (starts_with(event, "lost: ")) {
      cause = "the link broke (" + event.substr(std::strlen("lost: ")) + ")";
    } else if (starts_with(event, "bad reply: ")) {
      const std::string why = event.substr(std::strlen("bad reply: "));
      cause = starts_with(why, "bad checksum") ? "a reply with a bad checksum"
              : starts_with(why, "not Modbus") ? "a reply that is not Modbus"
                                               : "a reply of impossible length";
    } else if (starts_with(event, "receive failed: ")) {
      cause =
          "the reply could not be received (" + event.substr(std::strlen("receive failed: ")) + ")";
    } else if (starts_with(event, "mismatch: ")) {
      cause = "a reply that does not answer the request";
    } else if (starts_with(event, "send partial: ")) {
      cause = "the request went out only in part";
    } else if (starts_with(event, "recovery: give up")) {
      cause = !connect_failure.empty() ? "the link broke and could not be made again (" +
                                             connection_words(connect_failure) + ")"
                                       : "the request could not be sent (" + send_failure + ")";
    }
  }
  return cause;
}

std::string connection_failure(const std::vector<std::string>& lines) {
  std::string failure;
  for (const auto& line : lines) {
    const std::string event = event_of(line);
    if (starts_with(event, "connect ")) failure = connect_failure_of(event);
  }
  return failure.empty() ? "" : connection_words(failure);
}

}  // namespace fieldlink::cli
