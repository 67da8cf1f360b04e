// The traffic trace, switched on through FIELDLINK_TRACE: which lines each
// kind of exchange leaves, with which fields, on both kinds of link; and
// whole lines only when several threads trace at once.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

#include "fieldlink/unanswering_peer.h"
#include "link_fixture.h"
#include "owned_handle.h"
#include "trace_file.h"

namespace fieldlink::test {
namespace {

using std::chrono::milliseconds;
using testdevice::Fault;

// The events of `handle` among `lines`; every line must be well formed and
// the timestamps must not go back.
std::vector<std::string> events_of(unsigned handle, const std::vector<std::string>& lines) {
  std::vector<std::string> events;
  unsigned long long last = 0;
  for (const auto& text : lines) {
    TraceLine line;
    EXPECT_TRUE(TraceLine::parse(text, line)) << text;
    EXPECT_GE(line.micros, last) << text;
    last = line.micros;
    if (line.handle == handle) events.push_back(line.event);
  }
  return events;
}

// Checks that `patterns` match `events` in this order, other events between
// them allowed.
void expect_in_order(const std::vector<std::string>& events,
                     const std::vector<std::string>& patterns, const std::string& label) {
  std::size_t next = 0;
  for (const auto& event : events) {
    if (next < patterns.size() && std::regex_match(event, std::regex(patterns[next]))) ++next;
  }
  std::string seen;
  for (const auto& e : events) seen += "\n  " + e;
  EXPECT_EQ(next, patterns.size())
      << label << ": no event matches \"" << (next < patterns.size() ? patterns[next] : "") << "\""
      << " in order among:" << seen;
}

class Trace : public LinkTest {
 protected:
  void SetUp() override {
    trace_.mark();
    LinkTest::SetUp();
    // The connection opened by the fixture names the handle.
    const auto lines = trace_.lines();
    ASSERT_FALSE(lines.empty());
    TraceLine first;
    ASSERT_TRUE(TraceLine::parse(lines.front(), first)) << lines.front();
    handle_number_ = first.handle;
    EXPECT_GT(handle_number_, 0u);
    const std::string connect = tcp()
                                    ? R"(connect tcp 127\.0\.0\.1:\d+: ok)"
                                    : "connect rtu " + device_->pty_path() + " at 115200 baud: ok";
    EXPECT_TRUE(std::regex_match(first.event, std::regex(connect))) << first.event;
  }

  TraceFile& trace_ = TraceFile::of_this_process();
  unsigned handle_number_ = 0;
};

TEST_P(Trace, EachExchangeLeavesItsEvents) {
  const std::string tid = "[0-9a-f]{2} [0-9a-f]{2} ";
  const std::string crc = " [0-9a-f]{2} [0-9a-f]{2}";
  unsigned short w = 0;
  struct Case {
    const char* name;
    std::function<void()> run;
    std::vector<std::string> tcp;
    std::vector<std::string> rtu;  // empty: a TCP case only
  };
  const std::vector<Case> cases = {
      {"read",
       [&] { EXPECT_EQ(ReadVcc(handle_, &w), 1); },
       {"send " + tid + "00 00 00 06 01 03 00 00 00 01",
        "recv " + tid + "00 00 00 05 01 03 02 00 2a"},
       {"send 01 03 00 00 00 01 84 0a", "recv 01 03 02 00 2a 39 9b"}},
      {"exception reply",
       [&] {
         device_->set_policy(testdevice::always({.fault = Fault::exception, .exception_code = 2}));
         EXPECT_EQ(ReadVcc(handle_, &w), -1);
       },
       {"send .*", "recv " + tid + "00 00 00 03 01 83 02",
        R"(exception 2 \(illegal data address\))"},
       {"send .*", "recv 01 83 02" + crc, R"(exception 2 \(illegal data address\))"}},
      {"reply time-out",
       [&] {
         device_->set_policy(testdevice::always({.fault = Fault::silence}));
         EXPECT_EQ(SendCommands(handle_, 4, 9, 0, 300000), -1);
       },
       {"send " + tid + "00 00 00 06 01 06 00 00 04 09", "timeout: no reply within 300 ms"},
       {"send 01 06 00 00 04 09" + crc, "timeout: no reply within 300 ms"}},
      {"late reply",
       [&] {
         device_->set_policy(
             testdevice::on_requests({1}, {.fault = Fault::delay, .delay = milliseconds(700)}));
         EXPECT_EQ(ResponseState(handle_, 9), -1);
         EXPECT_EQ(ReadVcc(handle_, &w), 1);
       },
       {"send " + tid + "00 00 00 09 01 10 00 02 00 01 02 00 09", "timeout: no reply within 500 ms",
        "send " + tid + "00 00 00 06 01 03 00 00 00 01",
        "drop late reply " + tid + "00 00 00 06 01 10 00 02 00 01",
        "recv " + tid + "00 00 00 05 01 03 02 00 2a"},
       // On a serial line the next request waits for the late reply first.
       {"send 01 10 00 02 00 01 02 00 09" + crc, "timeout: no reply within 500 ms",
        "drain 01 10 00 02 00 01" + crc, "send 01 03 00 00 00 01 84 0a",
        "recv 01 03 02 00 2a 39 9b"}},
      {"reset with reconnection",
       [&] {
         device_->set_policy(testdevice::on_requests({1}, {.fault = Fault::reset}));
         EXPECT_EQ(ResponseState(handle_, 9), -1);
       },
       // Wine reports a reset connection as one that the peer closed.
       {"send .*", "lost: (connection reset|closed by the peer)", "recovery: close",
        "recovery: reopen", R"(connect tcp 127\.0\.0\.1:\d+: ok)"},
       {}},
      {"device gone: give-up",
       [&] {
         device_->go_away();
         EXPECT_EQ(ReadVcc(handle_, &w), -1);
         device_->come_back();
       },
       {"send failed: .*", "recovery: close", "recovery: wait 500 ms", "recovery: reopen",
        "connect tcp .*: connection refused", "recovery: wait 500 ms", "recovery: reopen",
        "connect tcp .*: connection refused", "recovery: give up after 3 sends, 2 reconnections"},
       {}},
      {"disconnect", [&] { Disconnect(handle_); }, {"disconnect"}, {"disconnect"}},
  };
  for (const auto& c : cases) {
    const auto& expected = tcp() ? c.tcp : c.rtu;
    if (expected.empty()) continue;
    device_->set_policy({});
    device_->set_register(0, 42);
    trace_.mark();
    c.run();
    expect_in_order(events_of(handle_number_, trace_.lines()), expected, c.name);
  }
}

INSTANTIATE_TEST_SUITE_P(Links, Trace, testing::ValuesIn(available_links()), link_name);

TEST(TraceConnect, AttemptsSayHowTheyEnded) {
  TraceFile& trace = TraceFile::of_this_process();
  auto gone = testdevice::Device::tcp();
  gone->go_away();
  testdevice::UnansweringPeer silent;
  struct Case {
    std::function<DeviceHandle()> create;
    std::string expected;
  };
  std::vector<Case> cases = {
      {[&] { return CreatePlcDevice("127.0.0.1", gone->port()); },
       R"(connect tcp 127\.0\.0\.1:\d+: connection refused)"},
      {[&] { return CreatePlcDevice("127.0.0.1", silent.port()); },
       R"(connect tcp 127\.0\.0\.1:\d+: connection timed out)"},
  };
#ifndef _WIN32
  cases.push_back({[] { return CreateWrDevice("/nonexistent/tty", 9600, 'N', 8, 1); },
                   "connect rtu /nonexistent/tty at 9600 baud: no such device"});
#endif
  for (const auto& c : cases) {
    trace.mark();
    DeviceHandle h = c.create();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ConnectDevice(h), -1);
    DestroyDevice(h);
    const auto lines = trace.lines();
    ASSERT_EQ(lines.size(), 1u) << c.expected;
    TraceLine line;
    ASSERT_TRUE(TraceLine::parse(lines[0], line)) << lines[0];
    EXPECT_TRUE(std::regex_match(line.event, std::regex(c.expected))) << line.event;
  }
}

// The first line names the clock of every line: microseconds since that
// line, whose wall-clock time it gives.
TEST(TraceClock, FirstLineGivesTheWallClockTimeTheOthersCountFrom) {
  TraceFile& trace = TraceFile::of_this_process();
  auto device = testdevice::Device::tcp();
  DeviceHandle h = CreatePlcDevice("127.0.0.1", device->port());
  ASSERT_EQ(ConnectDevice(h), 0);
  Disconnect(h);
  DestroyDevice(h);
  const auto now = std::chrono::system_clock::now();
  const auto lines = trace.all_lines();
  ASSERT_GE(lines.size(), 2u);
  std::smatch m;
  const std::regex first(R"(0 #0 trace: clock: microseconds, monotonic, since )"
                         R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{6})Z)");
  ASSERT_TRUE(std::regex_match(lines.front(), m, first)) << lines.front();
  using namespace std::chrono;
  const auto field = [&m](int i) { return std::stoi(m[i]); };
  const sys_days day = year(field(1)) / field(2) / field(3);
  const auto start =
      day + hours(field(4)) + minutes(field(5)) + seconds(field(6)) + microseconds(field(7));
  EXPECT_LE(start, now);
  EXPECT_LT(now - start, minutes(10));  // this process started the trace
  TraceLine last;
  ASSERT_TRUE(TraceLine::parse(lines.back(), last)) << lines.back();
  EXPECT_LE(microseconds(last.micros), duration_cast<microseconds>(now - start) + seconds(1));
}

TEST(TraceThreads, SeveralThreadsWriteWholeLinesOnly) {
  TraceFile& trace = TraceFile::of_this_process();
  trace.mark();
  auto device = testdevice::Device::tcp();
  constexpr int kThreads = 4;
  constexpr int kReads = 30;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      OwnedHandle h(CreatePlcDevice("127.0.0.1", device->port()));
      ASSERT_EQ(ConnectDevice(h), 0);
      unsigned short words[125];
      // The longest lines there are: 125 registers in each reply.
      for (int i = 0; i < kReads; ++i) EXPECT_EQ(ReadDatas(h, words, 125), 125);
    });
  }
  for (auto& t : threads) t.join();

  std::map<unsigned, std::map<std::string, int>> counts;  // handle -> event kind -> lines
  const std::regex whole(R"(connect tcp 127\.0\.0\.1:\d+: ok|disconnect|)"
                         R"(send [0-9a-f]{2} [0-9a-f]{2} 00 00 00 06 01 03 00 00 00 7d|)"
                         R"(recv [0-9a-f]{2} [0-9a-f]{2} 00 00 00 fd 01 03 fa( [0-9a-f]{2}){250})");
  for (const auto& text : trace.lines()) {
    TraceLine line;
    ASSERT_TRUE(TraceLine::parse(text, line)) << text;
    EXPECT_TRUE(std::regex_match(line.event, whole)) << text;
    ++counts[line.handle][line.event.substr(0, 4)];
  }
  ASSERT_EQ(counts.size(), static_cast<std::size_t>(kThreads));
  for (auto& [handle, kinds] : counts) {
    EXPECT_EQ(kinds["send"], kReads) << handle;
    EXPECT_EQ(kinds["recv"], kReads) << handle;
  }
}

}  // namespace
}  // namespace fieldlink::test
