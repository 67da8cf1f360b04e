// The messages on their way to the broker, in the order they were made.
// Readings are bounded: beyond the capacity a reading that a newer one on
// the same topic supersedes is dropped (coalescing; one not yet written to
// the store first, then the oldest), else the oldest reading; every drop
// is counted. Everything else (command results, availability, the
// gateway's status) is never dropped.
//
// With a store, every reading and command result is written to it before
// it can be taken, and leaves it when the broker acknowledged it; what the
// last run left is taken first. While the broker side drains, it writes
// what was pushed since its last write in one transaction before it takes
// (the thread that holds the readings writes them: no hop between threads
// a reading); otherwise a writer thread of the outbox's own does, so that
// the pushing threads never wait for the disk. A
// store that fails (a full or read-only disk) is counted and said, and the
// messages wait in memory alone.
//
// With the Sparkplug node's queue in the store (the JSON topics and
// Sparkplug at once), a JSON reading may carry the node's row of the same
// reading: the two are written in one transaction, and the node is told
// when its rows are written (or given up) so that they may go out.
//
// A reading may name its source, which is told when the reading has left
// (taken for the broker, or dropped): a device that waits for that before
// it polls the topic again polls no faster than its readings go out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "credit.h"
#include "store.h"

namespace fieldlink::gateway {

class ReadingSource {
 public:
  virtual void left(int slot) = 0;  // from the thread that took or dropped it

 protected:
  ~ReadingSource() = default;
};

struct Message {
  Message() = default;
  Message(std::string topic_, std::string payload_, bool retain_ = false, bool reading_ = false,
          bool keep_ = false)
      : topic(std::move(topic_)),
        payload(std::move(payload_)),
        retain(retain_),
        reading(reading_),
        keep(keep_) {}

  std::string topic;
  std::string payload;
  bool retain = false;
  bool reading = false;  // may be coalesced or dropped
  bool keep = false;     // stored though not a reading (a command's result)
  int qos = -1;          // -1: the link's QoS
  std::string device;    // a reading's device and seq
  std::uint64_t seq = 0;
  std::int64_t made_us = 0;         // microseconds since 1970, set by push() when 0
  std::int64_t row = 0;             // in the store (0: in memory only)
  std::uint64_t serial = 0;         // the order of pushes
  bool saved = false;               // written (or, when it could not be, given up)
  ReadingSource* source = nullptr;  // told when the reading has left
  int slot = 0;
};

// Tells each message's source that it has left.
void tell_sources(const std::vector<Message>& messages);

// The store's state, for the counters and the status.
struct StoreState {
  bool enabled = false;
  std::uint64_t stored = 0;    // messages in the store, not yet acknowledged
  std::uint64_t errors = 0;    // failed writes of the store
  double oldest_unsent_s = 0;  // the age of the oldest message waiting
  std::string problem;         // why the store fails now (empty: it does not)
};

class Outbox {
 public:
  // Without a store (or with one that did not open) the messages are kept
  // in memory only. `sync`: seconds between two syncs of the store.
  explicit Outbox(std::size_t reading_capacity, std::unique_ptr<Store> store = nullptr,
                  double sync = 1.0);
  ~Outbox();  // writes what is left
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Called when messages can be taken or written (the broker side wakes
  // up): after each push from the pushing thread, or, from the writer's
  // thread, after each of its writes.
  void on_push(std::function<void()> notify);

  void push(Message message, std::optional<QueuedReading> sparkplug = std::nullopt);
  // Whether the messages go into a store (it opened).
  bool stores() const { return writing_; }
  // The Sparkplug node's side of the store: what the last run left, the
  // rows that may leave it (with the next write), and whom to tell which
  // rows were written (from the writing thread, no lock of the outbox held).
  std::vector<QueuedReading> stored_sparkplug();
  // A row of the node's alone (a command's result): written at once, on
  // the caller's thread, with whatever else waits to be written.
  void push_sparkplug(QueuedReading row);
  void sparkplug_done(const std::vector<std::uint64_t>& ids);
  using SparkplugSaved = std::function<void(const std::vector<std::uint64_t>& ids)>;
  void on_sparkplug_saved(SparkplugSaved saved);
  // The oldest messages, up to `most`, as far as they are in the store.
  std::vector<Message> take_some(std::size_t most);
  std::optional<Message> take();        // the oldest one
  void put_back(Message message);       // a taken message that could not go out
  void acknowledged(std::int64_t row);  // the broker has the message of this row
  // Writes what was pushed (a bounded batch of it, the oldest first) and
  // removes what was acknowledged or dropped, in one transaction; true when
  // more waits to be written. The writer calls it; so may anyone else.
  // `may_sync`: also bring it to the disk when `sync` seconds have passed.
  bool commit(bool may_sync = true) { return commit(may_sync, Removals::all); }
  // The broker side, before it takes: writes what was pushed (if anything
  // was), and leaves the syncs and, unless many wait, the removals to the
  // writer (a transaction a reading then touches one page of the file, not
  // three: the newest readings', not also the oldest's and the seqs').
  void write_pushed();
  // A thread of the outbox's own that commits whenever something was
  // pushed (then wakes the broker side) and syncs every `sync` seconds.
  void start_writer();
  // Ends the writer after its write under way (before whatever it wakes goes).
  void stop_writer();

  // What the last run left in the store (empty without one).
  std::map<std::string, std::uint64_t> stored_seqs();
  std::map<std::string, std::vector<std::string>> stored_command_ids();
  // Keeps a command's id in the store before it runs; false when it could not.
  bool remember_command(const std::string& device, const std::string& id, std::size_t keep);

  std::size_t depth() const;
  std::uint64_t drops() const;
  // Whether the broker side takes messages now (it is connected): only
  // then do sources wait for their readings to leave.
  bool draining() const { return draining_.load(std::memory_order_relaxed); }
  // While it drains, what is pushed unsaved is written by the broker side's
  // own commit() (it wakes for it), else by the writer thread.
  void set_draining(bool on);
  StoreState store_state() const;
  // The readings on their way: the sources take from it before they poll.
  Credit& credit() { return credit_; }

 private:
  void drop_one_reading();  // with mutex_ held
  void store_failed();      // with store_mutex_ held: the open batch was rolled back
  enum class Removals { all, when_many };
  bool commit(bool may_sync, Removals removals);
  // With store_mutex_ held.
  bool write(std::vector<Message>& batch, const std::vector<QueuedReading>& sparkplug,
             bool removals);

  mutable std::mutex mutex_;   // the queue; taken after store_mutex_ when both are
  std::deque<Message> queue_;  // in push order (serial), the unsaved ones last
  std::size_t unsaved_ = 0;
  std::uint64_t next_serial_ = 1;
  struct TopicReadings {
    std::size_t count = 0;     // readings of the topic queued
    std::uint64_t newest = 0;  // the serial of its newest reading
  };
  std::unordered_map<std::string, TopicReadings> readings_per_topic_;
  void count_in(const Message& message);   // with mutex_ held
  void count_out(const Message& message);  // with mutex_ held
  bool superseded(const Message& message);
  std::size_t readings_ = 0;
  std::size_t capacity_;
  std::uint64_t drops_ = 0;
  std::vector<std::int64_t> dropped_rows_;                       // to remove from the store
  std::vector<std::pair<ReadingSource*, int>> dropped_sources_;  // to tell, after the lock
  // The Sparkplug rows to write (each after the serial of its JSON reading),
  // and those to remove.
  std::deque<std::pair<std::uint64_t, QueuedReading>> sparkplug_unsaved_;
  std::vector<std::uint64_t> sparkplug_done_;
  std::mutex saved_mutex_;  // held while the node is told
  SparkplugSaved sparkplug_saved_;
  std::atomic<bool> draining_{false};
  Credit credit_;
  std::function<void()> notify_;
  std::condition_variable wake_writer_;
  bool stop_writer_ = false;
  std::thread writer_;

  mutable std::mutex store_mutex_;  // the store and what follows
  std::unique_ptr<Store> store_;
  bool writing_ = false;  // the store is open
  double sync_;
  std::int64_t last_sync_us_ = 0;
  std::vector<std::int64_t> acknowledged_rows_;    // to remove from the store
  std::vector<std::uint64_t> sparkplug_removing_;  // Sparkplug rows, likewise
  struct Reservation {
    std::uint64_t limit = 0;     // the highest seq reserved on the disk
    std::uint64_t block = 1024;  // how many the next reservation takes
    std::chrono::steady_clock::time_point made;
  };
  std::unordered_map<std::string, Reservation> reserved_;  // each device's
  // Each device's highest seq among the readings written since its seqs
  // row was: the row is written with the next removals (until a reading
  // leaves the store, the store's own row of it holds its seq).
  std::unordered_map<std::string, std::uint64_t> unmarked_;
  std::uint64_t stored_ = 0;
  std::uint64_t store_errors_ = 0;
  std::string store_problem_;
};

}  // namespace fieldlink::gateway
