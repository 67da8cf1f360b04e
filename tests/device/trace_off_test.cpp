// With FIELDLINK_TRACE unset, or naming a file that cannot be made, the
// library traces nothing and works as ever: nothing on standard output or
// standard error, no file made, no descriptor left open. The test runs once
// for each of the two cases (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "link_fixture.h"
#include "owned_handle.h"

namespace fieldlink::test {
namespace {

using testdevice::Fault;

// The process's open descriptors, where the system lists them (under Wine
// the list is the emulator's own, and changes by itself).
std::set<std::string> open_descriptors() {
  std::set<std::string> names;
#ifndef _WIN32
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec))
    names.insert(entry.path().filename().string());
#endif
  return names;
}

TEST(TraceOff, NothingIsWrittenAnywhere) {
  const char* variable = std::getenv("FIELDLINK_TRACE");
  const std::string path = variable != nullptr ? variable : "";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const auto before = open_descriptors();
  {
    auto device = testdevice::Device::tcp();
    device->set_register(0, 7);
    OwnedHandle h(CreatePlcDevice("127.0.0.1", device->port()));
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(ConnectDevice(h), 0);
    unsigned short w = 0;
    EXPECT_EQ(ReadVcc(h, &w), 1);
    EXPECT_EQ(w, 7);
    device->set_policy(testdevice::on_requests({1}, {.fault = Fault::exception}));
    EXPECT_EQ(ReadVcc(h, &w), -1);
    device->set_policy(testdevice::on_requests({1}, {.fault = Fault::reset}));
    EXPECT_EQ(SendCommands(h, 4, 1, 0, 200000), -1);
    EXPECT_EQ(SendCommands(h, 4, 1, 0, 200000), 1);

    OwnedHandle rtu(CreateWrDevice("/nonexistent/tty", 9600, 'N', 8, 1));
    ASSERT_NE(rtu, nullptr);
    EXPECT_EQ(ConnectDevice(rtu), -1);
  }
  const auto after = open_descriptors();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(before, after);
  if (!path.empty()) {
    EXPECT_FALSE(std::filesystem::exists(path)) << path;
  }
}

}  // namespace
}  // namespace fieldlink::test
