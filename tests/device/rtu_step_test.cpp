// A serial handle stays in step with its requests: a slave whose replies come
// late (busy, in order, or overtaking one another), but less than twice the
// time-out late, never makes a call return success with another request's
// word. The slave names in each word the request it answers.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "fieldlink.h"
#include "late_slave.h"
#include "owned_handle.h"

namespace fieldlink::test {
namespace {

using std::chrono::milliseconds;
using Bytes = LateSlave::Bytes;
using Clock = std::chrono::steady_clock;

constexpr auto kTimeout = milliseconds(500);  // the handle's own
// The longest a read may take: a wait for the failed request's reply to run
// out (at most one time-out), then its own reply wait.
constexpr double kCallBound = 2 * 0.5 + 0.3;

// A handle on the slave's line, at the settings every test here uses.
OwnedHandle handle_on(const LateSlave& slave) {
  return OwnedHandle(CreateWrDevice(slave.path().c_str(), 115200, 'N', 8, 1));
}

// A plan that answers request `number` as `reply` says, every other one at
// once and normally.
LateSlave::Plan only_request(int number, SlaveReply reply) {
  return [number, reply](int n, std::uint8_t) { return n == number ? reply : SlaveReply{}; };
}

const Bytes kReadVcc = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0a};
const Bytes kReadWeight = {0x01, 0x03, 0x00, 0x01, 0x00, 0x01, 0xd5, 0xca};

struct LateCase {
  const char* name;
  Slave slave;
  std::map<int, int> late_ms;  // request number -> reply delay; others answer in 5 ms
  int calls;
  bool mixed;  // odd calls read the supply voltage, even ones the weight
};

void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

class LateReplies : public testing::TestWithParam<LateCase> {};

TEST_P(LateReplies, NoCallGetsAnotherRequestsWord) {
  const LateCase& c = GetParam();
  const auto delay = [&c](int number) {
    const auto it = c.late_ms.find(number);
    return milliseconds(it == c.late_ms.end() ? 5 : it->second);
  };
  LateSlave slave(c.slave, [&](int number, std::uint8_t) { return SlaveReply{delay(number)}; });
  OwnedHandle h = handle_on(slave);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ConnectDevice(h), 0);

  std::vector<Bytes> expected_wire;
  for (int call = 1; call <= c.calls; ++call) {
    // Call n sends request n: a failed read is never sent again.
    const bool weight = c.mixed && call % 2 == 0;
    unsigned short w = 0xFFFF;
    const auto start = Clock::now();
    const int rc = weight ? ReadWeight(h, &w) : ReadVcc(h, &w);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    expected_wire.push_back(weight ? kReadWeight : kReadVcc);
    // Only a reply later than the time-out fails its call; the weight read
    // waits 10 s, longer than any delay here.
    const bool late = !weight && delay(call) > kTimeout;
    EXPECT_EQ(rc, late ? -1 : 1) << "call " << call;
    if (rc == 1) {
      EXPECT_EQ(w, LateSlave::word(weight ? 1 : 0, call)) << "call " << call;
    } else {
      EXPECT_EQ(w, 0xFFFF) << "call " << call;
    }
    EXPECT_LT(took, kCallBound) << "call " << call;
  }
  // Every request is on the wire exactly as a healthy exchange puts it, and
  // nothing else is.
  EXPECT_EQ(slave.requests(), expected_wire);
}

INSTANTIATE_TEST_SUITE_P(
    Slaves, LateReplies,
    testing::Values(
        LateCase{"Busy", Slave::busy, {{2, 560}, {5, 850}, {6, 600}}, 8, false},
        LateCase{"InOrderAlwaysSlowerThanTheTimeout",
                 Slave::in_order,
                 {{1, 550}, {2, 550}, {3, 550}, {4, 550}, {5, 550}},
                 5,
                 false},
        LateCase{
            "InOrderSpread", Slave::in_order, {{2, 700}, {3, 30}, {5, 850}, {6, 600}}, 8, false},
        LateCase{"Overtaking", Slave::overtaking, {{2, 800}, {4, 560}, {5, 850}}, 7, false},
        LateCase{"BusyVccAndWeightMixed", Slave::busy, {{1, 600}, {3, 850}, {5, 560}}, 6, true},
        LateCase{"InOrderVccAndWeightMixed",
                 Slave::in_order,
                 {{3, 700}, {4, 300}, {5, 800}, {6, 300}},
                 6,
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

// What comes right behind a reply: the same frame again is a reply sent
// twice; a different one means the line is out of step, and the reply
// cannot be trusted.
TEST(RtuBehindTheReply, ASecondDifferentFrameFailsTheCallTheSameOneDoesNot) {
  struct Case {
    SlaveReply::Behind behind;
    int rc;
  };
  for (const Case c : {Case{SlaveReply::Behind::same, 1}, Case{SlaveReply::Behind::previous, -1}}) {
    LateSlave slave(Slave::in_order, only_request(2, {.behind = c.behind}));
    OwnedHandle h = handle_on(slave);
    ASSERT_EQ(ConnectDevice(h), 0);
    unsigned short w = 0;
    EXPECT_EQ(ReadVcc(h, &w), 1);
    w = 0;
    EXPECT_EQ(ReadVcc(h, &w), c.rc);
    EXPECT_EQ(w, c.rc == 1 ? LateSlave::word(0, 2) : 0);
    EXPECT_EQ(ReadVcc(h, &w), 1);
    EXPECT_EQ(w, LateSlave::word(0, 3));
  }
}

// For a while after a failure, a reply later than any wait may still come
// and be taken for a later request's, with that request's answer a little
// behind it: the line is given a moment (20 ms) to show such a frame. A
// frame that comes inside that moment behind a reply when no failure came
// before costs nothing. The frames are spaced so that a busy machine's late
// wake-ups (of the slave after a failure, of the host without one) leave
// the outcome as it is.
TEST(RtuBehindTheReply, AfterAFailureAFrameSoonBehindTheReplyFailsTheCall) {
  for (const bool failure_first : {true, false}) {
    LateSlave slave(Slave::overtaking, [&](int number, std::uint8_t) {
      SlaveReply r;
      if (number == 1 && failure_first) r.delay = milliseconds(600);
      if (number == 2) {
        r.behind = SlaveReply::Behind::previous;
        r.behind_after = milliseconds(failure_first ? 3 : 15);
      }
      return r;
    });
    OwnedHandle h = handle_on(slave);
    ASSERT_EQ(ConnectDevice(h), 0);
    unsigned short w = 0;
    EXPECT_EQ(ReadVcc(h, &w), failure_first ? -1 : 1);
    w = 0;
    EXPECT_EQ(ReadVcc(h, &w), failure_first ? -1 : 1) << "failure first: " << failure_first;
    EXPECT_EQ(w, failure_first ? 0 : LateSlave::word(0, 2));
    EXPECT_EQ(ReadVcc(h, &w), 1);
    EXPECT_EQ(w, LateSlave::word(0, 3));
  }
}

// A reply whose checksum is wrong is no reply, whatever it says.
TEST(RtuReplyChecks, AReplyWithABadChecksumIsNotTaken) {
  LateSlave slave(Slave::in_order, [](int number, std::uint8_t) {
    SlaveReply r;
    r.bad_crc = number == 1;
    return r;
  });
  OwnedHandle h = handle_on(slave);
  ASSERT_EQ(ConnectDevice(h), 0);
  unsigned short w = 0;
  EXPECT_EQ(ReadVcc(h, &w), -1);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(ReadVcc(h, &w), 1);
  EXPECT_EQ(w, LateSlave::word(0, 2));
}

// A reply whose byte count makes it longer than an RTU frame may be (256
// bytes) cannot be received, whatever follows the count; the longest frame
// there is, with a count that does not answer the read, is received and
// refused. Either way the next read is answered.
TEST(RtuReplyChecks, AReplyLongerThanAFrameCannotBeReceived) {
  const struct {
    std::uint8_t byte_count;
    const char* cause;
  } cases[] = {{251, "a reply that does not answer the request"},
               {252, "a reply of impossible length"},
               {255, "a reply of impossible length"}};
  for (const auto& c : cases) {
    LateSlave slave(Slave::in_order, only_request(1, {.byte_count = c.byte_count}));
    OwnedHandle h = handle_on(slave);
    ASSERT_EQ(ConnectDevice(h), 0);
    unsigned short w = 0;
    EXPECT_EQ(ReadVcc(h, &w), -1) << int(c.byte_count);
    char text[FIELDLINK_ERROR_TEXT_SIZE];
    GetLastDeviceError(text, sizeof text);
    EXPECT_STREQ(text, c.cause) << int(c.byte_count);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(ReadVcc(h, &w), 1) << int(c.byte_count);
    EXPECT_EQ(w, LateSlave::word(0, 2));
  }
}

// A reply to a failed write that comes later than any wait for it, inside
// the wait of the read after it: the read skips it for its own reply.
TEST(RtuReplyChecks, AfterAFailureOnlyTheRequestsOwnFunctionCodeAnswersIt) {
  LateSlave slave(Slave::overtaking, [](int number, std::uint8_t) {
    // The write's echo comes 1150 ms after it, behind the wait that follows
    // its failure (to 1 s); the read's reply 300 ms after the read, later
    // than the echo.
    return SlaveReply{milliseconds(number == 1 ? 1150 : 300)};
  });
  OwnedHandle h = handle_on(slave);
  ASSERT_EQ(ConnectDevice(h), 0);
  EXPECT_EQ(ResponseState(h, 7), -1);
  unsigned short w = 0;
  EXPECT_EQ(ReadVcc(h, &w), 1);
  EXPECT_EQ(w, LateSlave::word(0, 2));
}

}  // namespace
}  // namespace fieldlink::test
