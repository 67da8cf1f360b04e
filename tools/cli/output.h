// What the command-line tool prints: lines for people, or JSON for
// scripts; and the two ways in which a command fails.
#pragma once

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace fieldlink::cli {

// The device (or the calibration) could not do what was asked: exit status 1.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The command line asks for something impossible: exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// printf into a std::string.
template <typename... Args>
std::string format(const char* pattern, Args... args) {
  const int size = std::snprintf(nullptr, 0, pattern, args...);
  std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  std::snprintf(text.data(), text.size() + 1, pattern, args...);
  return text;
}

// Whether `stream` goes to a terminal (a console on Windows).
inline bool is_terminal(std::FILE* stream) {
#ifdef _WIN32
  return _isatty(_fileno(stream)) != 0;
#else
  return isatty(fileno(stream)) != 0;
#endif
}

// A JSON value written as text, built up by the commands.
class Json {
 public:
  // JSON has no NaN or infinity: a non-finite value is null.
  static Json number(double value) {
    return Json(std::isfinite(value) ? format("%.17g", value) : "null");
  }
  static Json integer(long long value) { return Json(std::to_string(value)); }
  static Json boolean(bool value) { return Json(value ? "true" : "false"); }
  static Json null() { return Json("null"); }
  static Json string(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            out += format("\\u%04x", static_cast<unsigned>(c));
          } else {
            out += c;
          }
      }
    }
    return Json(out + "\"");
  }
  static Json array(const std::vector<Json>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i].text_;
    return Json(out + "]");
  }
  static Json object(const std::vector<std::pair<std::string, Json>>& members) {
    std::string out = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
      out += (i ? "," : "") + string(members[i].first).text_ + ":" + members[i].second.text_;
    }
    return Json(out + "}");
  }

  const std::string& text() const { return text_; }

 private:
  explicit Json(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

using Members = std::vector<std::pair<std::string, Json>>;

// Prints a command's result in the chosen form.
class Output {
 public:
  explicit Output(bool json) : json_(json) {}
  bool json() const { return json_; }

  // Exactly one of the two is printed.
  void result(const std::string& human, const Json& json) const {
    const std::string& text = json_ ? json.text() : human;
    std::fputs(text.c_str(), stdout);
    if (text.empty() || text.back() != '\n') std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  bool json_;
};

// Points standard output at standard error for its lifetime, so that what
// the library prints of its own stays out of the tool's JSON results.
class StdoutOnStderr {
 public:
  StdoutOnStderr() {
    std::fflush(stdout);
#ifdef _WIN32
    saved_ = _dup(_fileno(stdout));
    if (saved_ >= 0 && _dup2(_fileno(stderr), _fileno(stdout)) != 0) release();
#else
    saved_ = dup(fileno(stdout));
    if (saved_ >= 0 && dup2(fileno(stderr), fileno(stdout)) < 0) release();
#endif
  }
  ~StdoutOnStderr() {
    if (saved_ < 0) return;
    std::fflush(stdout);
#ifdef _WIN32
    _dup2(saved_, _fileno(stdout));
#else
    dup2(saved_, fileno(stdout));
#endif
    release();
  }
  StdoutOnStderr(const StdoutOnStderr&) = delete;
  StdoutOnStderr& operator=(const StdoutOnStderr&) = delete;

 private:
  void release() {
#ifdef _WIN32
    _close(saved_);
#else
    close(saved_);
#endif
    saved_ = -1;
  }
  int saved_ = -1;
};

}  // namespace fieldlink::cli
