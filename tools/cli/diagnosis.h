// Why a device operation failed, told from the library's traffic trace.
// The library's results say only that something failed (-1); its trace
// says what: the tool points the trace at a temporary file of its own and
// reads the lines each operation left.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace fieldlink::cli {

class Trace {
 public:
  // Points FIELDLINK_TRACE at a new temporary file; made before the first
  // call into the library, which reads the variable when the first handle
  // is created. With `echo` (-v, --trace) every line is copied to standard
  // error as it is taken. A FIELDLINK_TRACE that was set already still gets
  // every line ("stderr", or a file appended to).
  explicit Trace(bool echo);
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // The lines written since the last call (none when the file could not be
  // made).
  std::vector<std::string> take();

 private:
  std::string path_;
  std::FILE* in_ = nullptr;
  std::FILE* forward_ = nullptr;  // the user's own trace file
  bool echo_;
  std::string pending_;  // the start of a line not yet whole
};

// The cause of a failed operation among its trace lines: "no reply within
// 0.5 s", "exception 2 (illegal data address)", "the link broke (connection
// reset)"...; empty when the lines do not tell.
std::string failure_cause(const std::vector<std::string>& lines);

// Why the link did not open: "connection refused", "no such serial
// device"...; empty when the lines do not tell.
std::string connection_failure(const std::vector<std::string>& lines);

}  // namespace fieldlink::cli
