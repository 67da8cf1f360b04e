// The gateway's outbox (bounded readings, coalesced newest per topic, the
// rest never dropped; kept in its store until acknowledged) and its backoff
// (jittered, doubling, capped).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "outbox.h"
#include "timing.h"

namespace fieldlink::gateway {
namespace {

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
  outbox.put_back(std::move(*first));
  outbox.push(reading("a", 2));
  EXPECT_EQ(outbox.drops(), 1u);
  EXPECT_EQ(drain(outbox), (std::vector<std::string>{"b=1", "a=2"}));
}

// A scratch directory for one test's store, removed after it.
class StoreDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/gateway_store.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    config_.path = folder_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::unique_ptr<Store> store() { return std::make_unique<Store>(config_, "gw"); }
  // What another reader of the file sees committed: topic=payload of each row.
  std::vector<std::string> on_disk() {
    Store other(config_, "gw");
    std::vector<std::string> out;
    for (const auto& row : other.messages()) out.push_back(row.topic + "=" + row.payload);
    return out;
  }
  static Message stored_reading(const std::string& device, std::uint64_t seq) {
    Message m(device + "/vcc", std::to_string(seq), false, true);
    m.device = device;
    m.seq = seq;
    return m;
  }

  std::string folder_;
  StoreConfig config_;
};

TEST_F(StoreDirectory, NothingIsTakenBeforeItIsOnDiskNorForgottenBeforeItIsAcknowledged) {
  Outbox outbox(10, store());
  outbox.push(stored_reading("a", 1));
  outbox.push({"a/status", "online", true, false});  // made again after a restart: not stored
  outbox.push({"a/cmd/response/result", "r1", false, false, true});
  EXPECT_FALSE(outbox.take());
  EXPECT_EQ(on_disk(), std::vector<std::string>{});
  outbox.commit();
  auto first = outbox.take();
  ASSERT_TRUE(first);
  EXPECT_NE(first->row, 0);
  EXPECT_EQ(on_disk(), (std::vector<std::string>{"a/vcc=1", "a/cmd/response/result=r1"}));
  outbox.acknowledged(first->row);
  outbox.commit();
  EXPECT_EQ(on_disk(), (std::vector<std::string>{"a/cmd/response/result=r1"}));
  EXPECT_EQ(outbox.store_state().stored, 1u);
}

TEST_F(StoreDirectory, ARestartSendsWhatWasLeftInOrderAndGoesOnAboveTheLastSeq) {
  {
    Outbox outbox(10, store());
    for (std::uint64_t seq = 1; seq <= 4; ++seq) outbox.push(stored_reading("a", seq));
    outbox.push(stored_reading("b", 7));
    outbox.commit();
    const auto sent = outbox.take();  // a=1 acknowledged, a=2 in flight when the process ends
    outbox.acknowledged(sent->row);
    outbox.take();
    EXPECT_TRUE(outbox.remember_command("a", "c1", 2));
    EXPECT_TRUE(outbox.remember_command("a", "c2", 2));
    EXPECT_TRUE(outbox.remember_command("a", "c3", 2));
    outbox.acknowledged(sent->row);  // twice: no harm
  }                                  // the outbox's end writes what is left
  Outbox outbox(10, store());
  EXPECT_EQ(drain(outbox), (std::vector<std::string>{"a/vcc=2", "a/vcc=3", "a/vcc=4", "b/vcc=7"}));
  // Acknowledged readings are gone, their seq is not.
  EXPECT_EQ(outbox.stored_seqs(), (std::map<std::string, std::uint64_t>{{"a", 4}, {"b", 7}}));
  EXPECT_EQ(outbox.stored_command_ids()["a"], (std::vector<std::string>{"c2", "c3"}));
}

TEST_F(StoreDirectory, ADroppedReadingLeavesTheStoreAndTheBoundHoldsOverARestart) {
  {
    Outbox outbox(2, store());
    for (std::uint64_t seq = 1; seq <= 5; ++seq) outbox.push(stored_reading("a", seq));
    outbox.commit();
    EXPECT_EQ(outbox.drops(), 3u);
    EXPECT_EQ(on_disk(), (std::vector<std::string>{"a/vcc=4", "a/vcc=5"}));
  }
  Outbox smaller(1, store());  // a smaller buffer after the restart: the oldest goes
  smaller.commit();
  EXPECT_EQ(on_disk(), (std::vector<std::string>{"a/vcc=5"}));
  EXPECT_EQ(smaller.drops(), 1u);
  EXPECT_EQ(drain(smaller), (std::vector<std::string>{"a/vcc=5"}));
}

TEST_F(StoreDirectory, AStoreThatCannotBeWrittenLeavesTheMessagesInMemoryAndSaysWhy) {
  // A directory that cannot be made: a file stands where it would be.
  std::ofstream(config_.path + "/file") << "x";
  config_.path += "/file/store";
  Outbox outbox(10, store());
  outbox.push(stored_reading("a", 1));
  const auto state = outbox.store_state();
  EXPECT_TRUE(state.enabled);
  EXPECT_NE(state.problem.find("cannot open"), std::string::npos) << state.problem;
  EXPECT_GE(state.errors, 1u);
  EXPECT_EQ(drain(outbox), (std::vector<std::string>{"a/vcc=1"}));
}

TEST(Backoff, DoublesWithinJitterUpToTheCapAndStartsOverAfterReset) {
  Backoff backoff(Seconds(1), Seconds(8), 42);
  const double ceilings[] = {1, 2, 4, 8, 8, 8};
  for (const double ceiling : ceilings) {
    const double wait = backoff.next().count();
    EXPECT_GE(wait, ceiling / 2);
    EXPECT_LE(wait, ceiling);
  }
  backoff.reset();
  EXPECT_LE(backoff.next().count(), 1.0);
}

TEST(Backoff, ManyClientsComeBackSpreadOut) {
  std::vector<double> first;
  for (unsigned seed = 1; seed <= 200; ++seed)
    first.push_back(Backoff(Seconds(1), Seconds(30), seed).next().count());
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
  EXPECT_DOUBLE_EQ(silent_interval(115200).count(), 0.00175);
}

}  // namespace
}  // namespace fieldlink::gateway
