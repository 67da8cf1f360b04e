// The library's traffic trace as the tool shows it (-v, --trace): the tool
// points the trace at a temporary file of its own and copies the lines each
// operation left to standard error, and to the user's own trace file when
// FIELDLINK_TRACE names one. Without either the trace stays off and no file
// is made. (Why an operation failed comes from the library itself:
// GetLastDeviceError.)
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace fieldlink::cli {

class Trace {
 public:
  // With `echo` or a FIELDLINK_TRACE of the user's, points FIELDLINK_TRACE
  // at a new temporary file; made before the first call into the library,
  // which reads the variable when the first handle is created. With `echo`
  // (-v, --trace) every line is copied to standard error as it is taken. A
  // FIELDLINK_TRACE that was set already still gets every line ("stderr",
  // or a file appended to; a FIFO without a reader, or one full, is not
  // waited for: its lines are dropped).
  explicit Trace(bool echo);
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // The lines written since the last call (none when the file could not be
  // made).
  std::vector<std::string> take();

  // Removes the temporary file now (for a program that ends at once).
  void remove_file();

 private:
  std::string path_;
  std::FILE* in_ = nullptr;
  std::FILE* forward_ = nullptr;  // the user's own trace file (Windows)
  int forward_fd_ = -1;           // the same elsewhere, never waited for
  bool echo_;
  std::string pending_;  // the start of a line not yet whole
};

}  // namespace fieldlink::cli
