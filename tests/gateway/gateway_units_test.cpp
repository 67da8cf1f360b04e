// The gateway's outbox (bounded readings, coalesced newest per topic, the
// rest never dropped) and its backoff (jittered, doubling, capped).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "outbox.h"
#include "timing.h"

namespace fieldlink::gateway {
namespace {

// Checks which messages a full outbox gives up and in what order the rest leave, then the bounds
// of backoff waits and two timing formulas. The outbox tests push numbered messages, read the drop
// count, then empty the queue through drain() and compare its text. Backoff waits are compared as
// numbers of seconds.
Message reading(const std::string& topic, int n) { return {topic, std::to_string(n), false, true}; }

std::vector<std::string> drain(Outbox& outbox) {
  std::vector<std::string> out;
  while (auto m = outbox.take()) out.push_back(m->topic + "=" + m->payload);
  return out;
}

TEST(Outbox, KeepsOrderAndCoalescesSupersededReadingsFirst) {
  Outbox outbox(3);
  outbox.push(reading("a", 1));
  outbox.push(reading("b", 1));
  outbox.push({"result", "r1", false, false});
  outbox.push(reading("a", 2));  // full: nothing dropped yet
  outbox.push(reading("b", 2));  // a=1 is superseded by a=2: it goes
  outbox.push(reading("c", 1));  // b=1 goes
  EXPECT_EQ(outbox.drops(), 2u);
  EXPECT_EQ(drain(outbox), (std::vector<std::string>{"result=r1", "a=2", "b=2", "c=1"}));
}

TEST(Outbox, DropsTheOldestReadingWhenNoneIsSupersededAndNeverTheRest) {
  Outbox outbox(2);
  for (int n = 0; n < 100; ++n) outbox.push({"result", std::to_string(n), false, false});
  // The 100 results use up none of the bound of 2: a=1 and b=1 both fit, and only c=1 pushes a=1
  // out.
  outbox.push(reading("a", 1));
  outbox.push(reading("b", 1));
  outbox.push(reading("c", 1));
  EXPECT_EQ(outbox.drops(), 1u);
  const auto out = drain(outbox);
  ASSERT_EQ(out.size(), 102u);
  EXPECT_EQ(out[100], "b=1");
  EXPECT_EQ(out[101], "c=1");
}

TEST(Outbox, AMessagePutBackGoesOutFirstAndCountsAgainstTheBound) {
  Outbox outbox(2);
  outbox.push(reading("a", 1));
  outbox.push(reading("b", 1));
  auto first = outbox.take();
  // Back in the queue, a=1 fills the bound again, so a=2 supersedes and drops it.
  outbox.put_back(std::move(*first));
  outbox.push(reading("a", 2));
  EXPECT_EQ(outbox.drops(), 1u);
  EXPECT_EQ(drain(outbox), (std::vector<std::string>{"b=1", "a=2"}));
}

TEST(Backoff, DoublesWithinJitterUpToTheCapAndStartsOverAfterReset) {
  Backoff backoff(Seconds(1), Seconds(8), 42);
  const double ceilings[] = {1, 2, 4, 8, 8, 8};
  for (const double ceiling : ceilings) {
    const double wait = backoff.next().count();
    // The third wait, for example, must lie between 2 and 4 seconds.
    EXPECT_GE(wait, ceiling / 2);
    EXPECT_LE(wait, ceiling);
  }
  backoff.reset();
  // Without the reset the ceiling would still be 8, and the wait at least 4.
  EXPECT_LE(backoff.next().count(), 1.0);
}

TEST(Backoff, ManyClientsComeBackSpreadOut) {
  std::vector<double> first;
  for (unsigned seed = 1; seed <= 200; ++seed)
    first.push_back(Backoff(Seconds(1), Seconds(30), seed).next().count());
  // Sorting turns an index into a rank: first[20] has a tenth of the 200 waits below it.
  std::sort(first.begin(), first.end());
  // Evenly over [0.5, 1]: no crowd at one instant.
  EXPECT_LT(first[20], 0.6);
  EXPECT_GT(first[180], 0.9);
  EXPECT_LT(std::count(first.begin(), first.end(), first[100]), 5);
}

TEST(Timing, StartPhasesSpreadDevicesAndSerialGapsFollowTheBaudRate) {
  EXPECT_DOUBLE_EQ(start_phase(0, 4, Seconds(1)).count(), 0.0);
  EXPECT_DOUBLE_EQ(start_phase(3, 4, Seconds(1)).count(), 0.75);
  EXPECT_NEAR(silent_interval(9600).count(), 3.5 * 11 / 9600.0, 1e-12);
  // 38.5 bit times would be about 0.33 ms here, so a fixed 1.75 ms is expected instead.
  EXPECT_DOUBLE_EQ(silent_interval(115200).count(), 0.00175);
}

}  // namespace
}  // namespace fieldlink::gateway
