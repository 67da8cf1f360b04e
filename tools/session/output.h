// What the command-line tool prints: lines for people, or JSON for
// scripts; and the two ways in which a command fails.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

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

// Whether `stream` goes to a terminal (a console on Windows).
inline bool is_terminal(std::FILE* stream) {
#ifdef _WIN32
  return _isatty(_fileno(stream)) != 0;
#else
  return isatty(fileno(stream)) != 0;
#endif
}

// A JSON value, its members in the order they were added. A non-finite
// number is written as null (JSON has no NaN or infinity).
using Json = nlohmann::ordered_json;

// Prints a command's result in the chosen form.
class Output {
 public:
  explicit Output(bool json) : json_(json) {}
  bool json() const { return json_; }

  // Exactly one of the two is printed.
  void result(const std::string& human, const Json& json) const {
    const std::string text = json_ ? json.dump() : human;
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
