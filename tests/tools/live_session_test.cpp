// The technician's session as any face drives it (the terminal's, the web
// console's), against a test device on loopback whose weight word the test
// sets: answers to prompts no longer shown, the guards on readings, repeat
// and skip, and the points it hands back.
#include "live_session.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fieldlink/testdevice.h"
#include "output.h"

namespace fieldlink::cli {
namespace {

using Kind = Event::Kind;

class LiveSessionTest : public testing::Test {
 protected:
  void SetUp() override {
    device_ = testdevice::Device::tcp();
    trace_ = std::make_unique<Trace>(false);
    session_ = std::make_unique<Session>(tools::TcpEndpoint{"127.0.0.1", device_->port()}, *trace_);
  }

  LiveSession walk(std::vector<double> references) {
    // A still pan: two equal readings make a stable one at once.
    return LiveSession(*session_, std::move(references), "g", Settling{2, 10, 2.0, 0});
  }

  // Puts `raw` on the pan and answers the prompt shown.
  Event answer(LiveSession& s, Answer a, int raw = -1) {
    if (raw >= 0) device_->set_register(1, static_cast<uint16_t>(raw));
    return s.answer(
        s.prompt().id, a, [] { return false; }, [](const std::string&) {});
  }

  std::unique_ptr<testdevice::Device> device_;
  std::unique_ptr<Trace> trace_;
  std::unique_ptr<Session> session_;
};

TEST_F(LiveSessionTest, AnAnswerToAnEarlierPromptChangesNothing) {
  LiveSession s = walk({0, 100});
  const std::size_t first = s.prompt().id;
  ASSERT_EQ(answer(s, Answer::GoAhead, 1000).kind, Kind::Taken);
  const Prompt shown = s.prompt();
  ASSERT_NE(shown.id, first);
  // A second press of Enter, a click on a page shown before.
  for (const Answer a : {Answer::GoAhead, Answer::Skip, Answer::Repeat}) {
    const Event e = s.answer(
        first, a, [] { return false; }, [](const std::string&) {});
    EXPECT_EQ(e.kind, Kind::Refused);
    EXPECT_EQ(s.prompt().id, shown.id);
    EXPECT_EQ(s.prompt().point, 1u);
  }
  ASSERT_EQ(answer(s, Answer::GoAhead, 5000).kind, Kind::Taken);
  ASSERT_TRUE(s.prompt().done);
  ASSERT_EQ(answer(s, Answer::GoAhead).kind, Kind::Finished);
  EXPECT_TRUE(s.finished());
  EXPECT_EQ(answer(s, Answer::GoAhead).kind, Kind::Refused);
  const auto points = s.captures();
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].reading.raw, 1000);
  EXPECT_EQ(points[1].reading.raw, 5000);
}

struct GuardCase {
  const char* name;
  std::vector<double> references;
  std::vector<int> raws;  // one reading per point, in order
  std::vector<Kind> kinds;
  const char* refusal;  // what the last event says, when refused
};

// Names the case in test listings, instead of its bytes.
void PrintTo(const GuardCase& c, std::ostream* out) { *out << c.name; }

class Guards : public LiveSessionTest, public testing::WithParamInterface<GuardCase> {};

TEST_P(Guards, RefuseOnlyReadingsThatCannotBeTheReference) {
  const GuardCase& c = GetParam();
  LiveSession s = walk(c.references);
  std::vector<Kind> kinds;
  Event last;
  for (const int raw : c.raws) {
    last = answer(s, Answer::GoAhead, raw);
    kinds.push_back(last.kind);
  }
  EXPECT_EQ(kinds, c.kinds);
  if (*c.refusal != '\0') {
    EXPECT_NE(last.text.find(c.refusal), std::string::npos) << last.text;
    // The same point is asked for again, with the reason.
    EXPECT_EQ(s.prompt().point, c.raws.size() - 1);
    EXPECT_EQ(s.prompt().not_recorded.empty(), false);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Readings, Guards,
    testing::Values(
        GuardCase{"Rising",
                  {0, 100, 200},
                  {1000, 5000, 9000},
                  {Kind::Taken, Kind::Taken, Kind::Taken},
                  ""},
        // A cell whose word falls as the load grows is as good.
        GuardCase{"Falling",
                  {0, 100, 200},
                  {30000, 20000, 10000},
                  {Kind::Taken, Kind::Taken, Kind::Taken},
                  ""},
        GuardCase{"FallingThenRising",
                  {0, 100, 200},
                  {30000, 20000, 25000},
                  {Kind::Taken, Kind::Taken, Kind::NotRecorded},
                  "the raw readings fall with the references, and this one does not (raw 20000 at "
                  "100 g)"},
        // The references need not come in order: 200 g between 100 and 300.
        GuardCase{"OutOfOrderReferences",
                  {100, 300, 200},
                  {5000, 13000, 15000},
                  {Kind::Taken, Kind::Taken, Kind::NotRecorded},
                  "(raw 13000 at 300 g)"},
        GuardCase{"Unmoved",
                  {0, 100},
                  {1000, 1008},
                  {Kind::Taken, Kind::NotRecorded},
                  "it has not moved from the reading at 0 g (raw 1000) though the reference "
                  "changed: place 100 g on the pan"},
        // The same reference twice reads the same: nothing to refuse.
        GuardCase{"SameReferenceTwice", {100, 100}, {5000, 5002}, {Kind::Taken, Kind::Taken}, ""},
        GuardCase{"Top",
                  {0, 2000},
                  {1000, 65530},
                  {Kind::Taken, Kind::NotRecorded},
                  "it lies at the top of the weight word's range (65535)"},
        GuardCase{"Bottom",
                  {0},
                  {10},
                  {Kind::NotRecorded},
                  "it lies at the bottom of the weight word's range (0)"},
        GuardCase{"JustInside", {0, 100}, {11, 65524}, {Kind::Taken, Kind::Taken}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LiveSessionTest, RepeatAndSkip) {
  LiveSession s = walk({0, 100, 200});
  EXPECT_EQ(answer(s, Answer::Repeat).kind, Kind::NoPointBefore);
  EXPECT_EQ(s.prompt().point, 0u);
  ASSERT_EQ(answer(s, Answer::GoAhead, 1000).kind, Kind::Taken);
  // The wrong weight was on the pan for 0 g: back to it, and again.
  ASSERT_EQ(answer(s, Answer::Repeat).kind, Kind::Repeating);
  EXPECT_EQ(s.prompt().point, 0u);
  ASSERT_EQ(answer(s, Answer::GoAhead, 1200).kind, Kind::Taken);
  EXPECT_EQ(answer(s, Answer::Skip).kind, Kind::Skipped);
  ASSERT_EQ(answer(s, Answer::GoAhead, 9000).kind, Kind::Taken);
  ASSERT_TRUE(s.prompt().done);
  EXPECT_EQ(answer(s, Answer::Skip).kind, Kind::Refused);
  // After the last point, Repeat takes the last one again.
  ASSERT_EQ(answer(s, Answer::Repeat).kind, Kind::Repeating);
  EXPECT_EQ(s.prompt().point, 2u);
  ASSERT_EQ(answer(s, Answer::GoAhead, 9100).kind, Kind::Taken);
  ASSERT_EQ(answer(s, Answer::GoAhead).kind, Kind::Finished);
  const auto points = s.captures();
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].reference, 0);
  EXPECT_EQ(points[0].reading.raw, 1200);
  EXPECT_EQ(points[1].reference, 200);
  EXPECT_EQ(points[1].reading.raw, 9100);
}

TEST_F(LiveSessionTest, AFailedReadNamesThePoint) {
  LiveSession s = walk({0, 100});
  ASSERT_EQ(answer(s, Answer::GoAhead, 1000).kind, Kind::Taken);
  device_->set_policy(testdevice::always({.fault = testdevice::Fault::exception}));
  try {
    answer(s, Answer::GoAhead, 5000);
    ADD_FAILURE() << "the read did not fail";
  } catch (const Failure& e) {
    EXPECT_EQ(std::string(e.what()).rfind("at 100 g: reading the weight (register 1) failed on "
                                          "the PLC device at 127.0.0.1:",
                                          0),
              0u)
        << e.what();
    EXPECT_EQ(s.prompt().point, 1u);  // nothing was taken
  }
}

}  // namespace
}  // namespace fieldlink::cli
