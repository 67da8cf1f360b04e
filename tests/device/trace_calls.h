// The calls and checks of the tests of a trace that nobody reads: many
// calls, timed, and the count of the lines that did not fit.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <regex>
#include <string>

#include "fieldlink.h"
#include "fieldlink/testdevice.h"
#include "owned_handle.h"

namespace fieldlink::test {

// Runs `calls` ReadVcc calls against a test device and says how long the
// slowest took (in seconds); ends the whole process if they do not return
// within `bound`.
inline double slowest_of(int calls, std::chrono::seconds bound = std::chrono::seconds(60)) {
  auto device = testdevice::Device::tcp();
  auto run = std::async(std::launch::async, [&] {
    OwnedHandle h(CreatePlcDevice("127.0.0.1", device->port()));
    EXPECT_EQ(ConnectDevice(h), 0);
    double slowest = 0;
    for (int i = 0; i < calls; ++i) {
      unsigned short w = 0;
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(ReadVcc(h, &w), 1);
      slowest = std::max(
          slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return slowest;
  });
  if (run.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "the calls hang on the trace";
    std::_Exit(1);  // the calls cannot be taken back
  }
  return run.get();
}

// What the trace holds after 1 500 calls that nobody read (some 3 000 lines,
// many times what a pipe holds), and then after one more call: the first
// lines, then the count of those that did not fit, before the next line.
inline void expect_lines_then_dropped_count(const std::string& first, const std::string& next) {
  EXPECT_TRUE(first.starts_with("0 #0 trace: clock: ")) << first.substr(0, 80);
  EXPECT_EQ(first.find("trace: dropped"), std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(next, m, std::regex(R"(^\d+ #0 trace: dropped (\d+) lines\n)")))
      << next.substr(0, 200);
  EXPECT_GT(std::stoi(m[1]), 1000);
  EXPECT_LT(std::stoi(m[1]), 3100);
}

}  // namespace fieldlink::test
