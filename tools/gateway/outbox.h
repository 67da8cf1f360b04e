// The messages on their way to the broker, in the order they were made.
// Readings are bounded: beyond the capacity the oldest reading that a newer
// one on the same topic supersedes is dropped (coalescing), else the oldest
// reading; every drop is counted. Everything else (command results,
// availability, the gateway's status) is never dropped.
//
// With a store, every reading and command result is written to it before
// it can be taken, and leaves it when the broker acknowledged it; what the
// last run left is taken first. A store that fails (a full or read-only
// disk) is counted and said, and the messages wait in memory alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store.h"

namespace fieldlink::gateway {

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
  std::string device;    // a reading's device and seq
  std::uint64_t seq = 0;
  std::int64_t made_us = 0;  // microseconds since 1970, set by push() when 0
  std::int64_t row = 0;      // in the store (0: in memory only)
  std::uint64_t batch = 0;   // the store's write batch it went in with
};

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

  // Called after each push, from the pushing thread (the broker side wakes up).
  void on_push(std::function<void()> notify);

  void push(Message message);
  std::optional<Message> take();        // the oldest message, if any (stored first)
  void put_back(Message message);       // a taken message that could not go out
  void acknowledged(std::int64_t row);  // the broker has the message of this row
  void commit();                        // stores what was pushed (the broker side calls it often)

  // What the last run left in the store (empty without one).
  std::map<std::string, std::uint64_t> stored_seqs();
  std::map<std::string, std::vector<std::string>> stored_command_ids();
  // Keeps a command's id in the store before it runs; false when it could not.
  bool remember_command(const std::string& device, const std::string& id, std::size_t keep);

  std::size_t depth() const;
  std::uint64_t drops() const;
  StoreState store_state() const;

 private:
  // With the lock held:
  void drop_one_reading();
  void commit_locked();
  void store_failed();  // the open batch was rolled back
  void forget(const Message& message);

  mutable std::mutex mutex_;
  std::deque<Message> queue_;
  std::unordered_map<std::string, std::size_t> readings_per_topic_;
  std::size_t readings_ = 0;
  std::size_t capacity_;
  std::uint64_t drops_ = 0;
  std::function<void()> notify_;

  std::unique_ptr<Store> store_;
  double sync_;
  std::int64_t last_sync_us_ = 0;
  std::uint64_t batch_ = 1;  // the open batch
  std::map<std::string, std::uint64_t> batch_seqs_;
  std::uint64_t batch_inserted_ = 0;
  std::vector<std::int64_t> batch_erased_;
  std::vector<std::int64_t> erase_later_;  // acknowledged rows still to remove
  std::uint64_t stored_ = 0;
  std::uint64_t store_errors_ = 0;
  std::string store_problem_;
};

}  // namespace fieldlink::gateway
