// The gateway's outbox (bounded readings, coalesced newest per topic, the
// rest never dropped; kept in its store until acknowledged), its backoff
// (jittered, doubling, capped, and short again once a device answered), its
// poll schedule, its payloads, and a command's time-out on its way to the
// library (against a test device on loopback).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "command.h"
#include "fieldlink/testdevice.h"
#include "mqtt_link.h"
#include "outbox.h"
#include "payloads.h"
#include "poller.h"
#include "sparkplug_queue.h"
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

// A scratch directory for one test's store, removed after it.
// Waiters get the room in the order they came, one wake a freeing, and
// each one that got its room passes what is left on to the next.
TEST(Credit, RoomGoesToTheWaitersInTheOrderTheyCameAndIsPassedOn) {
  struct Waiter : CreditWaiter {
    void credit_free() override { ++woken; }
    int woken = 0;
  };
  Credit credit;
  credit.set_most(2);
  Waiter a, b, c;
  ASSERT_TRUE(credit.take(&a, true));
  ASSERT_TRUE(credit.take(&a, true));
  EXPECT_FALSE(credit.take(&a, true));
  EXPECT_FALSE(credit.take(&b, true));
  EXPECT_FALSE(credit.take(&b, true));  // queued once
  EXPECT_TRUE(credit.wait_if_full(&c));
  EXPECT_TRUE(credit.take(&c, false));  // unbounded: counted all the same
  EXPECT_EQ(credit.used(), 3u);
  credit.release();
  credit.release();  // room for one: the first that came
  EXPECT_EQ(a.woken, 1);
  EXPECT_EQ(b.woken, 0);
  ASSERT_TRUE(credit.take(&a, true));  // and none for the rest
  EXPECT_EQ(b.woken, 0);
  credit.set_in_flight(2);  // the two taken for the broker: no room yet
  credit.release();
  credit.release();
  EXPECT_EQ(b.woken, 0);
  credit.set_in_flight(0);  // acknowledged, room for two: one wake, b's
  EXPECT_EQ(b.woken, 1);
  EXPECT_EQ(c.woken, 0);
  ASSERT_TRUE(credit.take(&b, true));  // b passes the rest on to c
  EXPECT_EQ(c.woken, 1);
  ASSERT_TRUE(credit.take(&c, true));
  EXPECT_FALSE(credit.take(&a, true));
  credit.set_in_flight(5);  // the broker's window counts too
  credit.release();
  EXPECT_EQ(a.woken, 1);
  credit.set_in_flight(0);
  EXPECT_EQ(a.woken, 2);
}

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

// How the last run ended decides where seq goes on: exactly after a clean
// end or a crash of the process (what it committed is there), above every
// seq it may have published after a crash of the machine (a power cut may
// have taken what was not synced yet).
TEST_F(StoreDirectory, SeqGoesOnAboveWhatAPowerCutMayHaveTaken) {
  const struct {
    const char* end;
    bool clean;
    bool same_boot;
    std::uint64_t next_after;
  } cases[] = {
      {"clean", true, false, 3},
      {"process crash", false, true, 3},
      {"power cut", false, false, 1 + 1024},  // reserved at seq 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    std::filesystem::remove_all(config_.path);
    {
      Outbox outbox(10, store());
      for (std::uint64_t seq = 1; seq <= 3; ++seq) outbox.push(stored_reading("a", seq));
      while (outbox.commit()) {
      }
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((config_.path + "/gw.sqlite").c_str(), &db), SQLITE_OK);
    const std::string sql = std::string("UPDATE meta SET value = '") + (c.clean ? "1" : "0") +
                            "' WHERE key = 'clean';" +
                            (c.same_boot ? "" : "UPDATE meta SET value = 'x' WHERE key = 'boot';");
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    Outbox outbox(10, store());
    EXPECT_EQ(outbox.stored_seqs()["a"], c.next_after);
  }
}

// The broker side's quick write before it takes leaves the removals to the
// writer's commit; the seq that a removed row held goes into its device's
// row in the same transaction, so that a crash at any point (what another
// connection sees committed) goes on above every seq published.
TEST_F(StoreDirectory, AQuickWriteLeavesTheRemovalsAndARemovalKeepsTheSeqItTakes) {
  Outbox outbox(10, store());
  const auto after_a_crash = [this] { return Store(config_, "gw").seqs()["a"]; };
  for (std::uint64_t seq = 1; seq <= 3; ++seq) outbox.push(stored_reading("a", seq));
  outbox.write_pushed();
  EXPECT_EQ(after_a_crash(), 3u);
  for (auto m = outbox.take(); m; m = outbox.take()) outbox.acknowledged(m->row);
  outbox.push(stored_reading("a", 4));
  outbox.write_pushed();
  EXPECT_EQ(on_disk(), (std::vector<std::string>{"a/vcc=1", "a/vcc=2", "a/vcc=3", "a/vcc=4"}));
  const auto fourth = outbox.take();  // sent, not yet acknowledged
  ASSERT_TRUE(fourth);
  outbox.commit();  // the writer's: the removals, with the seqs
  EXPECT_EQ(on_disk(), (std::vector<std::string>{"a/vcc=4"}));
  EXPECT_EQ(after_a_crash(), 4u);
  outbox.acknowledged(fourth->row);
  outbox.commit();
  EXPECT_EQ(on_disk(), std::vector<std::string>{});
  EXPECT_EQ(after_a_crash(), 4u);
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

// The Sparkplug node's queue on disk from a build that queued no command
// results (no result column), in the store and in a database of its own:
// read as it was, and from then on it keeps results too, which move no
// device's seq.
TEST_F(StoreDirectory, AnEarlierQueueIsReadAndKeepsCommandResultsFromThenOn) {
  const auto earlier = [&](const std::string& name, const std::string& table) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((config_.path + "/" + name + ".sqlite").c_str(), &db), SQLITE_OK);
    const auto sql = "CREATE TABLE " + table +
                     " (id INTEGER PRIMARY KEY, device TEXT NOT NULL, kind INTEGER NOT NULL, "
                     "word INTEGER NOT NULL, state INTEGER NOT NULL, time_us INTEGER NOT NULL, "
                     "seq INTEGER NOT NULL); INSERT INTO " +
                     table + " VALUES (1, 'a', 2, 1200, 0, 5, 9);";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  };
  QueuedReading result{2, "b", {}, R"({"id":"r1","outcome":"done","result":0})"};
  result.event.time_us = 7;
  const auto both = [&](const std::vector<QueuedReading>& rows) {
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(std::tie(rows[0].id, rows[0].device, rows[0].event.kind, rows[0].event.word,
                       rows[0].event.seq, rows[0].result),
              std::make_tuple(1u, std::string("a"), ReadingKind::vcc, 1200, 9u, std::string()));
    EXPECT_EQ(std::tie(rows[1].id, rows[1].device, rows[1].event.time_us, rows[1].result),
              std::tie(result.id, result.device, result.event.time_us, result.result));
  };
  {
    SCOPED_TRACE("the store's table");
    earlier("gw", "sparkplug_readings");
    Outbox outbox(10, store());
    ASSERT_TRUE(outbox.stores()) << outbox.store_state().problem;
    EXPECT_EQ(outbox.stored_sparkplug().size(), 1u);
    outbox.push_sparkplug(result);  // written at once
    both(Store(config_, "gw").queued());
    EXPECT_EQ(outbox.stored_seqs().count("b"), 0u);
  }
  {
    SCOPED_TRACE("a database of the node's own");
    earlier("gw-sparkplug", "readings");
    {
      SparkplugQueue queue(config_, "gw-sparkplug");
      ASSERT_TRUE(queue.open()) << queue.error();
      EXPECT_EQ(queue.readings().size(), 1u);
      EXPECT_TRUE(queue.write({result}, {})) << queue.error();
    }
    SparkplugQueue queue(config_, "gw-sparkplug");
    both(queue.readings());
    EXPECT_EQ(queue.seqs().count("b"), 0u);
  }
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

// While readings flow and the window is mostly free, the broker side may
// leave its acknowledgements in the socket for a few milliseconds; anything
// that needs them (or a quiet link, which waits for commands) has them read.
TEST(AcknowledgementWait, OnlyWhileReadingsFlowAndNothingWantsTheRoom) {
  using std::chrono::milliseconds;
  AcknowledgementPace flowing;
  flowing.sending = true;
  flowing.in_flight = 10;
  flowing.window = 100;
  flowing.since_sent = milliseconds(1);
  flowing.since_read = milliseconds(2);
  const auto wait = acknowledgement_wait(flowing);
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, kAcknowledgementDelay - milliseconds(2));
  const struct {
    const char* name;
    void (*change)(AcknowledgementPace&);
  } read_now[] = {
      {"not connected", [](AcknowledgementPace& p) { p.sending = false; }},
      {"bytes left to send", [](AcknowledgementPace& p) { p.want_write = true; }},
      {"a poll waits for room", [](AcknowledgementPace& p) { p.room_wanted = true; }},
      {"an eighth of the window used", [](AcknowledgementPace& p) { p.in_flight = 13; }},
      {"nothing sent for a while", [](AcknowledgementPace& p) { p.since_sent = kReadingsFlow; }},
      {"the wait is over", [](AcknowledgementPace& p) { p.since_read = kAcknowledgementDelay; }},
  };
  for (const auto& c : read_now) {
    SCOPED_TRACE(c.name);
    auto pace = flowing;
    c.change(pace);
    EXPECT_FALSE(acknowledgement_wait(pace));
  }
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

TEST(Backoff, FullJitterSpreadsOverTheWholeCeiling) {
  std::vector<double> third;  // the third wait: ceiling 4 s
  for (unsigned seed = 1; seed <= 400; ++seed) {
    Backoff backoff(Seconds(1), Seconds(30), seed, Jitter::full);
    backoff.next();
    backoff.next();
    third.push_back(backoff.next().count());
  }
  std::sort(third.begin(), third.end());
  EXPECT_GE(third.front(), 0.0);
  EXPECT_LE(third.back(), 4.0);
  // Evenly over [0, 4]: a tenth below 0.4 s, a tenth above 3.6 s.
  EXPECT_GT(third[40], 0.2);
  EXPECT_LT(third[40], 0.7);
  EXPECT_GT(third[360], 3.3);
}

TEST(Timing, StartPhasesSpreadDevicesAndSerialGapsFollowTheBaudRate) {
  EXPECT_DOUBLE_EQ(start_phase(0, 4, Seconds(1)).count(), 0.0);
  EXPECT_DOUBLE_EQ(start_phase(3, 4, Seconds(1)).count(), 0.75);
  EXPECT_NEAR(silent_interval(9600).count(), 3.5 * 11 / 9600.0, 1e-12);
  // 38.5 bit times would be about 0.33 ms here, so a fixed 1.75 ms is expected instead.
  EXPECT_DOUBLE_EQ(silent_interval(115200).count(), 0.00175);
}

TEST(Timing, ALateReadMovesTheNextOntoTheDevicesOwnPeriodGrid) {
  using std::chrono::milliseconds;
  const Clock::time_point t0{};  // the grid: t0 + k * 100 ms
  const auto ms = [&](int n) { return t0 + milliseconds(n); };
  struct Case {
    int ended_ms;     // when the read due at t0 ended
    int next_due_ms;  // when the next one is due
  };
  for (const auto& c : {Case{5, 100},      // on time: the next instant
                        Case{99, 100},     // late, within the period
                        Case{100, 200},    // ended on an instant: that one is gone
                        Case{250, 300},    // two and a half periods late: no burst of
                        Case{1001, 1100}}  // the missed ones, no drift off the grid
  ) {
    EXPECT_EQ(next_due_on_grid(t0, milliseconds(100), ms(c.ended_ms)), ms(c.next_due_ms))
        << c.ended_ms;
  }
  EXPECT_EQ(next_due_on_grid(t0, Clock::duration::zero(), ms(7)), ms(7));  // as fast as it goes
}

TEST(Payloads, EveryOneIsJsonAndANonFiniteValueIsNull) {
  const double inf = std::numeric_limits<double>::infinity();
  const auto reading = [](std::optional<double> value) {
    return nlohmann::json::parse(payload(WeightReading{7, 1, 65535, value, "g"}));
  };
  EXPECT_EQ(reading(inf)["calibrated"], nullptr);
  EXPECT_EQ(reading(-inf)["calibrated"], nullptr);
  EXPECT_EQ(reading(std::nan(""))["calibrated"], nullptr);
  EXPECT_EQ(reading(2.5)["calibrated"], 2.5);
  EXPECT_EQ(reading(2.5)["unit"], "g");
  EXPECT_FALSE(reading(std::nullopt).contains("calibrated"));
  // A cause that is not UTF-8 (a system's message) is still JSON.
  const auto availability =
      nlohmann::json::parse(availability_payload("reconnecting", "bad \xff byte"));
  EXPECT_EQ(availability["availability"], "reconnecting");
}

// A test device on loopback whose requests fail at once (the connection is
// reset) while `down` is set.
// A case of the polling tables below: what happened to the last reading,
// with or without a broker, and whether the device polls (again) then.
template <typename Fate>
struct PollCase {
  const char* what;
  bool draining;
  Fate fate;
  bool polls;
};

class OnLoopback : public testing::Test {
 protected:
  void SetUp() override {
    device_ = testdevice::Device::tcp();
    device_->set_policy([this](const testdevice::Request&) {
      testdevice::Action action;
      if (down_) action.fault = testdevice::Fault::reset;
      action.delay = delay_.load();
      return action;
    });
  }

  DeviceConfig config() const {
    DeviceConfig c;
    c.name = "d";
    c.link = tools::TcpEndpoint{"127.0.0.1", device_->port()};
    c.poll.vcc = 0.05;
    return c;
  }

  std::unique_ptr<testdevice::Device> device_;
  std::atomic<bool> down_{false};
  std::atomic<std::chrono::milliseconds> delay_{std::chrono::milliseconds(0)};
};

TEST_F(OnLoopback, ABackoffStartsAgainFromItsInitialWaitOnceTheDeviceAnswered) {
  Outbox outbox(100);
  Counters counters;
  const BackoffConfig backoff{0.1, 100.0};
  PolledDevice device(config(), backoff, "fieldlink/s/d/", 0, 1, Clock::now(), outbox, counters);
  const auto wait_after_poll = [&] {
    const auto now = Clock::now();
    device.poll(now);
    return std::chrono::duration<double>(device.next_due() - now).count();
  };
  const auto availability = [&] {
    return nlohmann::json::parse(device.availability()->payload)["availability"];
  };
  down_ = true;
  double wait = 0;
  for (int i = 0; i < 4; ++i) wait = wait_after_poll();  // the ceiling is 0.8 s now
  ASSERT_GE(wait, 0.4);
  ASSERT_EQ(availability(), "reconnecting");
  down_ = false;
  wait_after_poll();  // the probe is answered
  ASSERT_EQ(availability(), "online");
  down_ = true;
  wait = wait_after_poll();  // the first failure since: the first wait again
  EXPECT_GE(wait, 0.05);
  EXPECT_LE(wait, 0.1);
}

// Polled back to back, a device reads a topic again only once its last
// reading of it has left the outbox (taken for the broker, or dropped),
// while the broker side drains it, or a second after it was made; without
// a broker it keeps on polling.
TEST_F(OnLoopback, ADeviceWaitsForItsLastReadingToLeaveWhileTheOutboxDrains) {
  enum Fate { kStays, kStaysOverASecond, kTaken, kDropped };
  using Case = PollCase<Fate>;
  for (const Case c : {Case{"waits in a draining outbox", true, kStays, false},
                       Case{"waits over a second", true, kStaysOverASecond, true},
                       Case{"taken for the broker", true, kTaken, true},
                       Case{"dropped for a newer reading", true, kDropped, true},
                       Case{"waits, no broker", false, kStays, true}}) {
    Outbox outbox(1);
    outbox.set_draining(c.draining);
    Counters counters;
    auto back_to_back = config();
    back_to_back.poll.vcc = 0.0;
    PolledDevice device(back_to_back, {0.1, 1.0}, "fieldlink/s/d/", 0, 1, Clock::now(), outbox,
                        counters);
    device.poll(Clock::now());
    ASSERT_EQ(counters.readings, 1u) << c.what;
    if (c.fate == kStaysOverASecond) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    } else if (c.fate == kTaken) {
      const auto taken = outbox.take_some(10);
      ASSERT_GE(taken.size(), 1u);  // the reading and the availability
      tell_sources(taken);
    } else if (c.fate == kDropped) {
      outbox.push(reading("fieldlink/s/other/vcc", 1));  // a bound of 1: the older one goes
      ASSERT_EQ(outbox.drops(), 1u);
    }
    const auto now = Clock::now();
    EXPECT_EQ(device.next_due() <= now, c.polls) << c.what;
    device.poll(now);
    EXPECT_EQ(counters.readings, c.polls ? 2u : 1u) << c.what;
  }
}

// The readings on their way (polled, not yet acknowledged: all devices
// together) bound the polls while the outbox drains: with room for one, a
// second device polls only once the broker acknowledged the first's
// reading, or without a broker, or after a second of waiting.
TEST_F(OnLoopback, DevicesPollOnlyWhileTheReadingsOnTheirWayLeaveRoom) {
  enum Fate { kWaits, kSent, kAcknowledged, kWaitsOverASecond };
  using Case = PollCase<Fate>;
  for (const Case c :
       {Case{"the first reading waits in the outbox", true, kWaits, false},
        Case{"sent, not yet acknowledged", true, kSent, false},
        Case{"acknowledged", true, kAcknowledged, true}, Case{"no broker", false, kWaits, true},
        Case{"waits over a second", true, kWaitsOverASecond, true}}) {
    Outbox outbox(100);
    outbox.set_draining(c.draining);
    outbox.credit().set_most(1);
    Counters counters;
    auto back_to_back = config();
    back_to_back.poll.vcc = 0.0;
    PolledDevice first(back_to_back, {0.1, 1.0}, "fieldlink/s/a/", 0, 2, Clock::now(), outbox,
                       counters);
    back_to_back.name = "b";
    PolledDevice second(back_to_back, {0.1, 1.0}, "fieldlink/s/b/", 1, 2, Clock::now(), outbox,
                        counters);
    first.poll(Clock::now());
    ASSERT_EQ(counters.readings, 1u) << c.what;
    second.poll(Clock::now());  // no room: it waits (and rechecks soon)
    ASSERT_EQ(counters.readings, c.draining ? 1u : 2u) << c.what;
    if (!c.draining) continue;
    EXPECT_GT(second.next_due(), Clock::now()) << c.what;
    if (c.fate == kSent || c.fate == kAcknowledged) {
      // What the broker side does: the window holds it, then the source hears.
      const auto taken = outbox.take_some(10);
      outbox.credit().set_in_flight(taken.size());
      tell_sources(taken);
      if (c.fate == kAcknowledged) outbox.credit().set_in_flight(0);  // wakes the waiter
    } else if (c.fate == kWaitsOverASecond) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    const auto now = Clock::now();
    EXPECT_EQ(second.next_due() <= now, c.polls) << c.what;
    second.poll(now);
    EXPECT_EQ(counters.readings, c.polls ? 2u : 1u) << c.what;
  }
}

TEST_F(OnLoopback, ACommandsTimeOutReachesTheLibraryAsGiven) {
  const DeviceHandle handle = CreatePlcDevice("127.0.0.1", device_->port());
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(ConnectDevice(handle), 0);
  delay_ = std::chrono::milliseconds(150);  // the device answers 150 ms late
  struct Case {
    const char* payload;
    bool done;
  };
  for (const auto& c : {Case{R"({"id":"a","command":4,"timeout_ms":900})", true},
                        Case{R"({"id":"b","command":4,"timeout_ms":1400})", true},
                        Case{R"({"id":"c","command":4,"timeout_ms":40})", false}}) {
    const auto parsed = parse_command("command", c.payload);
    ASSERT_TRUE(parsed.command) << parsed.error;
    const CommandOutcome outcome = execute(handle, *parsed.command);
    EXPECT_EQ(outcome.done, c.done) << c.payload << ": " << outcome.cause;
    if (!c.done) {
      EXPECT_NE(outcome.cause.find("no reply within 0.04 s"), std::string::npos) << outcome.cause;
    }
    // The late reply of a time-out must not be taken for the next one's.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  Disconnect(handle);
  DestroyDevice(handle);
}

}  // namespace
}  // namespace fieldlink::gateway
