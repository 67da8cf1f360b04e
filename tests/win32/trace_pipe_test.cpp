// The trace to a Windows pipe, as a host's standard error often is: while
// the pipe is read, every line arrives whole and none is dropped. A named
// pipe path gets the lines; one that nobody reads holds no call up, and
// the lines it had no room for are counted; one with no server behind it
// is not waited for. One process per case (the first argument): the
// library reads FIELDLINK_TRACE once.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <iterator>
#include <regex>
#include <string>
#include <thread>

#include "fieldlink.h"
#include "owned_handle.h"
#include "trace_calls.h"
#include "trace_file.h"

namespace fieldlink::test {
namespace {

using std::chrono::seconds;

HANDLE g_read_end = nullptr;

// Whatever the pipe holds now, without waiting.
std::string read_available() {
  std::string text;
  char chunk[65536];
  for (DWORD waiting = 0;
       PeekNamedPipe(g_read_end, nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0;) {
    DWORD got = 0;
    if (!ReadFile(g_read_end, chunk, sizeof chunk, &got, nullptr) || got == 0) break;
    text.append(chunk, got);
  }
  return text;
}

// A pipe server of the test's own, with room for the lines of a few calls.
void serve_named_pipe() {
  const std::string name =
      "\\\\.\\pipe\\fieldlink-trace-test-" + std::to_string(GetCurrentProcessId());
  g_read_end = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 1, 65536, 65536,
                                0, nullptr);
  ASSERT_NE(g_read_end, INVALID_HANDLE_VALUE);
  set_environment("FIELDLINK_TRACE", name.c_str());
}

TEST(PipeTrace, ReadPipeGetsEveryLineWhole) {
  // The pipe is read as a host's parent reads it: a thread waiting in
  // ReadFile whenever the pipe is empty.
  std::string text;
  std::thread reader([&] {
    char chunk[65536];
    for (DWORD got = 0; ReadFile(g_read_end, chunk, sizeof chunk, &got, nullptr) && got > 0;)
      text.append(chunk, got);
  });
  slowest_of(1500, seconds(120));
  // The lines of a call are written before it returns; the pipe's end is
  // closed here so that the reader sees the end.
  HANDLE write_end = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_ERROR_HANDLE, nullptr);
  CloseHandle(write_end);
  reader.join();
  EXPECT_TRUE(text.starts_with("0 #0 trace: clock: ")) << text.substr(0, 80);
  EXPECT_EQ(text.find("trace: dropped"), std::string::npos);
  int sends = 0, replies = 0;
  std::size_t from = 0;
  for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
    TraceLine line;
    ASSERT_TRUE(TraceLine::parse(text.substr(from, end - from), line))
        << text.substr(from, end - from);
    sends += line.event.starts_with("send ");
    replies += line.event.starts_with("recv ");
  }
  EXPECT_EQ(from, text.size()) << "a line cut short at the end";
  EXPECT_EQ(sends, 1500);
  EXPECT_EQ(replies, 1500);
}

TEST(PipeTrace, NamedPipeGetsTheLines) {
  ASSERT_NO_FATAL_FAILURE(serve_named_pipe());
  slowest_of(20);
  const std::string text = read_available();
  EXPECT_TRUE(text.starts_with("0 #0 trace: clock: ")) << text.substr(0, 80);
  EXPECT_EQ(text.find("trace: dropped"), std::string::npos);
  const std::regex reply(R"(\n\d+ #1 recv [^\n]*)");
  EXPECT_EQ(
      std::distance(std::sregex_iterator(text.begin(), text.end(), reply), std::sregex_iterator()),
      20);
  EXPECT_TRUE(text.ends_with("#1 disconnect\n"))
      << text.substr(text.size() > 200 ? text.size() - 200 : 0);
}

TEST(PipeTrace, UnreadNamedPipeHoldsNoCallUp) {
  ASSERT_NO_FATAL_FAILURE(serve_named_pipe());
  // Some 3 000 lines, many times what the pipe holds.
  const double slowest = slowest_of(1500);
  EXPECT_LT(slowest, 0.5);  // the reply time-out: a healthy read never waits that long
  // What the pipe holds, and the line that was under way when it filled,
  // which comes through once there is room.
  std::string first = read_available();
  Sleep(200);
  first += read_available();
  slowest_of(1);
  expect_lines_then_dropped_count(first, read_available());
}

TEST(PipeTrace, NamedPipeWithoutServerIsNotWaitedFor) {
  const std::string name =
      "\\\\.\\pipe\\fieldlink-trace-test-" + std::to_string(GetCurrentProcessId());
  set_environment("FIELDLINK_TRACE", name.c_str());
  const auto start = std::chrono::steady_clock::now();
  OwnedHandle h(CreatePlcDevice("127.0.0.1", 1));  // opens the trace, or fails to
  EXPECT_NE(static_cast<DeviceHandle>(h), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  // The trace is off, and calls work as ever.
  EXPECT_LT(slowest_of(3), 0.5);
}

}  // namespace
}  // namespace fieldlink::test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // "read", "named", "named-unread" or "no-server"
  const std::string which = argc > 1 ? argv[1] : "read";
  GTEST_FLAG_SET(filter, which == "read"    ? "PipeTrace.ReadPipeGetsEveryLineWhole"
                         : which == "named" ? "PipeTrace.NamedPipeGetsTheLines"
                         : which == "named-unread"
                             ? "PipeTrace.UnreadNamedPipeHoldsNoCallUp"
                             : "PipeTrace.NamedPipeWithoutServerIsNotWaitedFor");
  if (which == "read") {
    // A pipe of the common size as standard error, before the first handle
    // opens the trace there. The test's own output goes to standard output.
    HANDLE write_end = nullptr;
    if (!CreatePipe(&fieldlink::test::g_read_end, &write_end, nullptr, 4096)) return 2;
    SetStdHandle(STD_ERROR_HANDLE, write_end);
    fieldlink::test::set_environment("FIELDLINK_TRACE", "stderr");
  }
  return RUN_ALL_TESTS();
}
