// Register reads on both kinds of link: what goes on the wire, what reaches
// the host, and what a failed read does to the link.
#include <gtest/gtest.h>

#include "link_fixture.h"

namespace fieldlink::test {
namespace {

using testdevice::Action;
using testdevice::Fault;

// Runs every test once per available link. Each test sets the device's registers or its fault
// policy, calls the host function, then checks the return code and the caller's words, and where
// it matters the requests or connections the device counted. A read returns the number of
// registers it asked for, or -1.
class Reads : public LinkTest {};

TEST_P(Reads, EachReadIsOneFunctionThreeRequest) {
  // Each register holds 1000 plus its own address, so a word that comes from the wrong place shows
  // itself.
  for (uint16_t r = 0; r < 125; ++r) device_->set_register(r, static_cast<uint16_t>(1000 + r));
  unsigned short vcc = 0, weight = 0, value = 0, state = 0;
  unsigned short words[125] = {};
  EXPECT_EQ(ReadVcc(handle_, &vcc), 1);
  EXPECT_EQ(ReadWeight(handle_, &weight), 1);
  // Three registers are read from address 0: the state comes from the first and the value from the
  // third. The result is 3 although only two words are handed back.
  EXPECT_EQ(ReadState(handle_, &value, &state), 3);
  EXPECT_EQ(ReadDatas(handle_, words, 10), 10);
  EXPECT_EQ(ReadDatas(handle_, words, 11), 11);
  EXPECT_EQ(ReadDatas(handle_, words, 125), 125);
  EXPECT_EQ(vcc, 1000);
  EXPECT_EQ(weight, 1001);
  EXPECT_EQ(value, 1002);
  EXPECT_EQ(state, 1000);  // not one of the translated codes
  for (int i = 0; i < 125; ++i) EXPECT_EQ(words[i], 1000 + i);

  // Function code, start address and count, the last two high byte first: {3, 0, 1, 0, 1} asks for
  // one register at address 1.
  const std::vector<std::vector<uint8_t>> expected = {
      {3, 0, 0, 0, 1},  {3, 0, 1, 0, 1},  {3, 0, 0, 0, 3},
      {3, 0, 0, 0, 10}, {3, 0, 0, 0, 11}, {3, 0, 0, 0, 125},
  };
  const auto sent = requests();
  ASSERT_EQ(sent.size(), expected.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(pdu(sent[i]), expected[i]) << i;
}

TEST_P(Reads, CountsAbove125AreRefusedBeforeSending) {
  unsigned short words[130];
  // The fill pattern reveals a refused call that still writes to the buffer.
  for (auto& w : words) w = 0xBEEF;
  EXPECT_EQ(ReadDatas(handle_, words, 126), -1);
  EXPECT_EQ(ReadDatas(handle_, words, 65535), -1);
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(words[0], 0xBEEF);
}

TEST_P(Reads, StateCodesAreTranslated) {
  // Codes 1, 2 and 4 change and 3 maps to itself; codes outside 1 to 4 pass through unchanged.
  struct {
    uint16_t device_code, host_code;
  } const table[] = {{1, 2}, {2, 4}, {3, 3}, {4, 1}, {0, 0}, {5, 5}, {7, 7}, {65535, 65535}};
  device_->set_register(1, 77);
  device_->set_register(2, 250);
  for (const auto& row : table) {
    device_->set_register(0, row.device_code);
    unsigned short value = 0, state = 0;
    EXPECT_EQ(ReadState(handle_, &value, &state), 3);
    EXPECT_EQ(state, row.host_code) << "device code " << row.device_code;
    EXPECT_EQ(value, 250);
  }
}

// The value must be stored after the state: in the other order the word would end as 2, the
// translation of code 1, instead of 250.
TEST_P(Reads, StateThenValueIntoTheSameWord) {
  device_->set_register(0, 1);
  device_->set_register(2, 250);
  unsigned short both = 0;
  EXPECT_EQ(ReadState(handle_, &both, &both), 3);
  EXPECT_EQ(both, 250);
}

TEST_P(Reads, ExceptionReplyLeavesTheLinkAlone) {
  device_->set_policy(testdevice::always({.fault = Fault::exception, .exception_code = 2}));
  unsigned short w = 0x1234, value = 0x1234, state = 0x1234;
  EXPECT_EQ(ReadVcc(handle_, &w), -1);
  EXPECT_EQ(ReadState(handle_, &value, &state), -1);
  EXPECT_EQ(w, 0x1234);
  EXPECT_EQ(value, 0x1234);
  EXPECT_EQ(state, 0x1234);
  // An exception is a complete answer, so the first connection stays in use.
  if (tcp()) {
    EXPECT_EQ(device_->connections_accepted(), 1);
  }
  device_->set_policy({});
  EXPECT_EQ(ReadVcc(handle_, &w), 1);
}

TEST_P(Reads, MismatchedRepliesAreRefused) {
  for (Fault fault : {Fault::bad_count, Fault::garbage}) {
    // The second round relies on request 1 being counted afresh from this call; otherwise its
    // fault would never fire.
    device_->set_policy(testdevice::on_requests({1}, {.fault = fault}));
    unsigned short words[3] = {9, 9, 9};
    EXPECT_EQ(ReadDatas(handle_, words, 3), -1) << testdevice::to_string(fault);
    EXPECT_EQ(words[0], 9);
    // The next, healthy read is not disturbed by what is left of it.
    device_->set_register(0, 5);
    EXPECT_EQ(ReadDatas(handle_, words, 3), 3) << testdevice::to_string(fault);
    EXPECT_EQ(words[0], 5);
  }
}

TEST_P(Reads, SilentDeviceFailsAfterOneTimeoutAndReopensTheLink) {
  device_->set_policy(testdevice::on_requests({1}, {.fault = Fault::silence}));
  unsigned short w = 0x1234;
  const auto start = Clock::now();
  EXPECT_EQ(ReadVcc(handle_, &w), -1);
  const double took = seconds_since(start);
  EXPECT_GE(took, 0.5);
  EXPECT_LT(took, 1.3);
  EXPECT_EQ(w, 0x1234);
  if (tcp()) {
    // Checked before the next read, so the reopening belongs to the failed call itself.
    EXPECT_EQ(device_->connections_accepted(), 2);
  }
  device_->set_register(0, 3);
  EXPECT_EQ(ReadVcc(handle_, &w), 1);
  EXPECT_EQ(w, 3);
}

TEST_P(Reads, WeightWaitsTenSecondsButOthersHalfASecond) {
  device_->set_register(1, 321);
  // 1500 ms lies between the two time-outs, and the delay stays on for the second read, which must
  // therefore give up before its reply comes.
  device_->set_policy(
      testdevice::always({.fault = Fault::delay, .delay = std::chrono::milliseconds(1500)}));
  unsigned short w = 0;
  EXPECT_EQ(ReadWeight(handle_, &w), 1);
  EXPECT_EQ(w, 321);
  // The handle's own time-out is back in force afterwards.
  const auto start = Clock::now();
  EXPECT_EQ(ReadVcc(handle_, &w), -1);
  EXPECT_LT(seconds_since(start), 1.3);
}

INSTANTIATE_TEST_SUITE_P(Links, Reads, testing::ValuesIn(available_links()), link_name);

}  // namespace
}  // namespace fieldlink::test
