// Replies that are not this request's answer: a late reply to an earlier
// request, a reply sent twice, a reply from another unit. The request after
// each must get its own word or fail, never a stale one.
#include <gtest/gtest.h>

#include "link_fixture.h"
#include "owned_handle.h"

namespace fieldlink::test {
namespace {

using std::chrono::milliseconds;
using testdevice::Action;
using testdevice::Fault;

class StaleReplies : public LinkTest {
 protected:
  // Register 0 holds 1 for the first read, 2 for the second.
  void expect_second_read_is_its_own(int first_rc) {
    unsigned short w = 0;
    device_->set_register(0, 1);
    EXPECT_EQ(ReadVcc(handle_, &w), first_rc);
    device_->set_register(0, 2);
    w = 0;
    const int rc = ReadVcc(handle_, &w);
    EXPECT_TRUE(rc == 1 || rc == -1) << rc;
    if (rc == 1) {
      EXPECT_EQ(w, 2);
    } else {
      EXPECT_EQ(w, 0);
    }
    // Once the line is quiet again, reads are answered as ever.
    EXPECT_EQ(ReadVcc(handle_, &w), 1);
    EXPECT_EQ(w, 2);
  }
};

TEST_P(StaleReplies, ReplyAfterTheTimeoutIsNotTakenByTheNextReadOfTheSameShape) {
  device_->set_policy(
      testdevice::on_requests({1}, {.fault = Fault::delay, .delay = milliseconds(650)}));
  expect_second_read_is_its_own(-1);
}

TEST_P(StaleReplies, ReplySentTwiceIsTakenOnce) {
  device_->set_policy(testdevice::on_requests({1}, {.fault = Fault::duplicate}));
  expect_second_read_is_its_own(1);
}

INSTANTIATE_TEST_SUITE_P(Links, StaleReplies, testing::ValuesIn(available_links()), link_name);

// On a serial line only unit 1 answers for this library's handles: a frame
// with another address byte, broadcast 0 included, is some other device's.
class RtuUnits : public testing::TestWithParam<int> {};

TEST_P(RtuUnits, ReplyFromAnotherUnitIsNoAnswer) {
  if (!testdevice::Device::rtu_supported()) GTEST_SKIP() << "no pseudo-terminals here";
  std::unique_ptr<testdevice::Device> device;
  OwnedHandle h(create_handle(Link::rtu, device));
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ConnectDevice(h), 0);
  device->set_register(0, 1);
  device->set_policy(testdevice::on_requests(
      {1}, {.fault = Fault::wrong_unit, .reply_unit = static_cast<uint8_t>(GetParam())}));
  unsigned short w = 0;
  const auto start = Clock::now();
  EXPECT_EQ(ReadVcc(h, &w), -1);
  EXPECT_GE(seconds_since(start), 0.5);  // waited for unit 1 until the time-out
  EXPECT_EQ(w, 0);
  device->set_register(0, 2);
  EXPECT_EQ(ReadVcc(h, &w), 1);
  EXPECT_EQ(w, 2);
}

INSTANTIATE_TEST_SUITE_P(Addresses, RtuUnits, testing::Values(0, 2),
                         [](const auto& info) { return "Unit" + std::to_string(info.param); });

}  // namespace
}  // namespace fieldlink::test
