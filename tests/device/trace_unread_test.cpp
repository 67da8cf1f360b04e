// A trace that nobody reads never holds its host up: to a pipe nobody reads
// (named by its path, or standard error), and to a FIFO with no reader at
// all, handles are made and calls return within their bounds; the lines
// that did not fit are counted, and the count is written once a reader has
// made room. One process per kind of trace (the first argument): the
// library reads the variable once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fieldlink.h"
#include "trace_calls.h"
#include "trace_file.h"

namespace fieldlink::test {
namespace {

std::string g_kind;  // "pipe", "stderr" or "fifo"

// What of the trace the test can read, once it chooses to.
int g_read_end = -1;

// Reads whatever the trace has left to read, without waiting.
std::string read_available() {
  std::string text;
  char chunk[65536];
  for (ssize_t n; (n = read(g_read_end, chunk, sizeof chunk)) > 0;) text.append(chunk, n);
  return text;
}

TEST(UnreadTrace, CallsKeepTheirBoundsAndTheDroppedLinesAreCounted) {
  // Some 3 000 lines, many times what a pipe holds.
  const double slowest = slowest_of(1500);
  EXPECT_LT(slowest, 0.5);  // the reply time-out: a healthy read never waits that long
  const std::string first = read_available();
  // With room again, the next line is preceded by the count of those lost.
  slowest_of(1);
  expect_lines_then_dropped_count(first, read_available());
}

}  // namespace
}  // namespace fieldlink::test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  using fieldlink::test::g_read_end;
  fieldlink::test::g_kind = argc > 1 ? argv[1] : "pipe";
  const std::string& kind = fieldlink::test::g_kind;
  if (kind == "fifo") {
    // No reader at all until the test opens one.
    const auto path = std::filesystem::temp_directory_path() /
                      ("fieldlink-trace-fifo-" + std::to_string(getpid()));
    if (mkfifo(path.c_str(), 0600) != 0) return 2;
    fieldlink::test::set_environment("FIELDLINK_TRACE", path.c_str());
    const auto start = std::chrono::steady_clock::now();
    DestroyDevice(CreatePlcDevice("127.0.0.1", 1));  // opens the trace
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(1)) return 3;
    g_read_end = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    std::filesystem::remove(path);
  } else {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return 2;
    g_read_end = ends[0];
    fcntl(g_read_end, F_SETFL, O_NONBLOCK);
    if (kind == "stderr") {
      dup2(ends[1], STDERR_FILENO);  // test output goes to standard output
      fieldlink::test::set_environment("FIELDLINK_TRACE", "stderr");
    } else {
      fieldlink::test::set_environment("FIELDLINK_TRACE",
                                       ("/proc/self/fd/" + std::to_string(ends[1])).c_str());
    }
  }
  // The common size, whatever the system's default: the counts above rely
  // on it.
  fcntl(g_read_end, F_SETPIPE_SZ, 65536);
  return RUN_ALL_TESTS();
}
