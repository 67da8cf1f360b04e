// The traffic trace of this test process, sent to a file of its own: the
// variable is set before the first handle is made, which is when the
// library reads it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fieldlink.h"

namespace fieldlink::test {

inline void set_environment(const char* name, const char* value) {
#ifdef _WIN32
  // Sets the process environment too, where the library looks.
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

class TraceFile {
 public:
  // The process's trace file, named and switched on at the first call.
  static TraceFile& of_this_process() {
    static TraceFile file;
    return file;
  }
  ~TraceFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }

  // Every line since the trace began.
  std::vector<std::string> all_lines() const { return lines_from(0); }
  // Marks the present end: lines() returns what comes after it.
  void mark() { mark_ = size(); }
  std::vector<std::string> lines() const { return lines_from(mark_); }

 private:
  TraceFile()
      : path_(std::filesystem::temp_directory_path() /
              ("fieldlink-trace-test-" + std::to_string(std::random_device{}()) + ".log")) {
    set_environment("FIELDLINK_TRACE", path_.string().c_str());
    // The first handle opens the trace, which writes its clock line then:
    // the handles of the tests come after it.
    DestroyDevice(CreatePlcDevice("127.0.0.1", 1));
  }
  std::vector<std::string> lines_from(std::uintmax_t offset) const {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::uintmax_t size() const {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path_, ec);
    return ec ? 0 : n;
  }

  std::filesystem::path path_;
  std::uintmax_t mark_ = 0;
};

// One trace line taken apart: "<microseconds> #<handle> <event>".
struct TraceLine {
  unsigned long long micros = 0;
  unsigned handle = 0;
  std::string event;

  static bool parse(const std::string& text, TraceLine& line) {
    static const std::regex form(R"(^(\d+) #(\d+) (\S.*\S|\S)$)");
    std::smatch m;
    if (!std::regex_match(text, m, form)) return false;
    line = {std::stoull(m[1]), static_cast<unsigned>(std::stoul(m[2])), m[3]};
    return true;
  }
};

}  // namespace fieldlink::test
