// The command channel: command words, the two-stage command 3, the
// remembered parameter and the time-outs around each word.
#include <gtest/gtest.h>

#include "link_fixture.h"
#include "owned_handle.h"

namespace fieldlink::test {
namespace {

using testdevice::Fault;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

const std::string kConsoleLine = "\xCF\xC2\xB7\xA2\xC1\xB8\xD6\xD6\xCA\xA7\xB0\xDC\x21\x0A";

class Commands : public LinkTest {
 protected:
  // The command words that reached the device, in order; each request is
  // checked to be function code 6 to register 0.
  std::vector<uint16_t> words() const {
    std::vector<uint16_t> out;
    for (const auto& r : requests()) {
      EXPECT_EQ(r.function, 6);
      EXPECT_EQ(r.address, 0);
      const auto p = pdu(r);
      EXPECT_EQ(p.size(), 5u);
      if (p.size() == 5) out.push_back(static_cast<uint16_t>(p[3] << 8 | p[4]));
    }
    return out;
  }
  using Words = std::vector<uint16_t>;
};

TEST_P(Commands, OneWordPerCommandOtherThanThree) {
  struct {
    unsigned short command, parameter;
    uint16_t word;
  } const table[] = {
      {4, 9, 0x0409},           {2, 7, 0x0207},
      {5, 1, 0x0501},           {0x0103, 0x22, 0x0322},  // not command 3: one word with code 3
      {0x0105, 0x22, 0x0522},                            // code 5, under the host's time-out
      {0x1234, 0xABCD, 0x34CD},
  };
  for (const auto& row : table)
    EXPECT_EQ(SendCommands(handle_, row.command, row.parameter, 1, 0), 1);
  Words expected;
  for (const auto& row : table) expected.push_back(row.word);
  EXPECT_EQ(words(), expected);
  EXPECT_EQ(device_->get_register(0), 0x34CD);
}

TEST_P(Commands, CommandThreeIssuesTheRememberedParameterFirst) {
  CaptureStdout();
  EXPECT_EQ(SendCommands(handle_, 4, 9, 1, 0), 1);
  EXPECT_EQ(SendCommands(handle_, 3, 0, 1, 0), 1);  // remembered 9
  EXPECT_EQ(SendCommands(handle_, 3, 7, 1, 0), 1);  // its own parameter first
  EXPECT_EQ(SendCommands(handle_, 3, 0, 1, 0), 1);  // 7 is remembered now
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(words(), (Words{0x0409, 0x0509, 0x0200, 0x0507, 0x0207, 0x0507, 0x0200}));
}

TEST_P(Commands, ParametersAreRememberedWhole) {
  EXPECT_EQ(SendCommands(handle_, 4, 0x0123, 1, 0), 1);
  EXPECT_EQ(SendCommands(handle_, 3, 0, 1, 0), 1);
  // 0x0100 is not zero: remembered, though its byte on the wire is 0.
  EXPECT_EQ(SendCommands(handle_, 4, 0x0100, 1, 0), 1);
  EXPECT_EQ(SendCommands(handle_, 3, 0, 1, 0), 1);
  EXPECT_EQ(words(), (Words{0x0423, 0x0523, 0x0200, 0x0400, 0x0500, 0x0200}));
}

TEST_P(Commands, TheRememberedParameterIsSharedByAllHandles) {
  auto other_device = testdevice::Device::tcp();
  OwnedHandle other(CreatePlcDevice("127.0.0.1", other_device->port()));
  ASSERT_EQ(ConnectDevice(other), 0);
  EXPECT_EQ(SendCommands(other, 4, 0x11, 1, 0), 1);
  EXPECT_EQ(SendCommands(handle_, 3, 0, 1, 0), 1);
  EXPECT_EQ(words(), (Words{0x0511, 0x0200}));
  // A null handle remembers nothing and prints nothing.
  CaptureStdout();
  EXPECT_EQ(SendCommands(nullptr, 3, 0x22, 1, 0), -1);
  EXPECT_EQ(GetCapturedStdout(), "");
  device_->clear_requests();
  EXPECT_EQ(SendCommands(handle_, 3, 0, 1, 0), 1);
  EXPECT_EQ(words(), (Words{0x0511, 0x0200}));
}

TEST_P(Commands, FailedFirstStagePrintsTheConsoleLineAndStops) {
  EXPECT_EQ(SendCommands(handle_, 4, 6, 1, 0), 1);
  device_->clear_requests();
  device_->set_policy(testdevice::on_requests({1}, {.fault = Fault::silence}));
  CaptureStdout();
  const auto start = Clock::now();
  // The host's 3 s do not apply to the first stage: 0.5 s.
  EXPECT_EQ(SendCommands(handle_, 3, 0, 3, 0), -1);
  const double took = seconds_since(start);
  EXPECT_EQ(GetCapturedStdout(), kConsoleLine);
  EXPECT_GE(took, 0.5);
  EXPECT_LT(took, 1.0);
  EXPECT_EQ(words(), (Words{0x0506}));
}

// However the first stage fails (an exception, a reply that does not echo
// the word, a connection closed instead of a reply), the line is written
// once, command 2 is not sent, and the parameter stays remembered.
TEST_P(Commands, AnyFailedFirstStageStopsTheExchange) {
  for (Fault fault : {Fault::exception, Fault::bad_echo, Fault::drop}) {
    const std::string name = testdevice::to_string(fault);
    device_->clear_requests();
    device_->set_policy(testdevice::on_requests({1}, {.fault = fault}));
    CaptureStdout();
    EXPECT_EQ(SendCommands(handle_, 3, 0x0B, 1, 0), -1) << name;
    EXPECT_EQ(GetCapturedStdout(), kConsoleLine) << name;
    EXPECT_EQ(words(), (Words{0x050B})) << name;
    device_->set_policy({});
    // RTU: a dropped request is an unanswered one; its reply time runs out.
    if (!tcp() && fault == Fault::drop) std::this_thread::sleep_for(std::chrono::milliseconds(550));
    device_->clear_requests();
    EXPECT_EQ(SendCommands(handle_, 3, 0, 1, 0), 1) << name;
    EXPECT_EQ(words(), (Words{0x050B, 0x0200})) << name;
  }
}

TEST_P(Commands, FailedSecondStageIsSilent) {
  EXPECT_EQ(SendCommands(handle_, 4, 6, 1, 0), 1);
  device_->clear_requests();
  device_->set_policy(testdevice::on_requests({2}, {.fault = Fault::exception}));
  CaptureStdout();
  EXPECT_EQ(SendCommands(handle_, 3, 8, 1, 0), -1);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(words(), (Words{0x0508, 0x0208}));
}

// The first stage waits 0.5 s whatever the host asks, the second the host's
// time-out: each stage is told apart by a reply that only its own time-out
// waits for.
TEST_P(Commands, EachStageOfCommandThreeWaitsItsOwnTimeout) {
  struct {
    const char* name;
    int late_request;  // the stage whose reply comes late
    int delay_ms;
    unsigned seconds, microseconds;
  } const cases[] = {
      {"FirstStageWaitsHalfASecondNotTheHosts200ms", 1, 350, 0, 200000},
      {"SecondStageWaitsTheHostsSecondNotHalfASecond", 2, 800, 1, 0},
  };
  for (const auto& c : cases) {
    device_->clear_requests();
    device_->set_policy(testdevice::on_requests(
        {c.late_request}, {.fault = Fault::delay, .delay = std::chrono::milliseconds(c.delay_ms)}));
    CaptureStdout();
    EXPECT_EQ(SendCommands(handle_, 3, 8, c.seconds, c.microseconds), 1) << c.name;
    EXPECT_EQ(GetCapturedStdout(), "") << c.name;
    EXPECT_EQ(words(), (Words{0x0508, 0x0208})) << c.name;
  }
}

TEST_P(Commands, NonZeroParameterIsRememberedEvenWhenTheWriteFails) {
  device_->set_policy(testdevice::on_requests({1}, {.fault = Fault::exception}));
  EXPECT_EQ(SendCommands(handle_, 4, 0x33, 1, 0), -1);
  EXPECT_EQ(SendCommands(handle_, 3, 0, 1, 0), 1);
  EXPECT_EQ(words(), (Words{0x0433, 0x0533, 0x0200}));
}

struct TimeoutCase {
  const char* name;
  unsigned short command;
  unsigned seconds, microseconds;
  int delay_ms;  // the device's answer comes this late
  int result;
  double min_s, max_s;
};

TEST_P(Commands, TheHostsTimeoutIsInForceForTheWordOnly) {
  const TimeoutCase cases[] = {
      {"OneSecondWaitsFor800ms", 4, 1, 0, 800, 1, 0.7, 1.5},
      {"ShortGivesUpEarly", 4, 0, 200000, 800, -1, 0.19, 0.6},
      // Pairs that libmodbus refuses leave the handle's 0.5 s in force.
      {"ZeroPair", 4, 0, 0, 800, -1, 0.49, 0.9},
      {"MicrosecondsTooLarge", 4, 0, 1000000, 800, -1, 0.49, 0.9},
      // Command 5 from the host, and 0x0105 (code 5 on the wire), are single
      // words under the host's time-out, not the first stage's 0.5 s.
      {"CommandFiveWaitsTheHostsSecond", 5, 1, 0, 800, 1, 0.7, 1.5},
      {"Command0105WaitsTheHostsSecond", 0x0105, 1, 0, 800, 1, 0.7, 1.5},
  };
  for (const auto& c : cases) {
    device_->set_policy(testdevice::always(
        {.fault = Fault::delay, .delay = std::chrono::milliseconds(c.delay_ms)}));
    auto start = Clock::now();
    EXPECT_EQ(SendCommands(handle_, c.command, 1, c.seconds, c.microseconds), c.result) << c.name;
    double took = seconds_since(start);
    EXPECT_GE(took, c.min_s) << c.name;
    EXPECT_LT(took, c.max_s) << c.name;
    // Afterwards the handle waits its own 0.5 s again.
    std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
    device_->set_policy(testdevice::always({.fault = Fault::silence}));
    start = Clock::now();
    EXPECT_EQ(ResponseState(handle_, 1), -1) << c.name;
    took = seconds_since(start);
    EXPECT_GE(took, 0.49) << c.name;
    EXPECT_LT(took, 0.9) << c.name;
    device_->set_policy({});
    // A serial link lets a failed request's reply time run out before the
    // next request; the next case starts after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(550));
  }
}

INSTANTIATE_TEST_SUITE_P(Links, Commands, testing::ValuesIn(available_links()), link_name);

}  // namespace
}  // namespace fieldlink::test
