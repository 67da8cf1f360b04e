// The messages on their way to the broker, in the order they were made.
// Readings are bounded: beyond the capacity the oldest reading that a newer
// one on the same topic supersedes is dropped (coalescing), else the oldest
// reading; every drop is counted. Everything else (command results,
// availability, the gateway's status) is never dropped.
//
// A reading may name its source, which is told when the reading has left
// (taken for the broker, or dropped): a device that waits for that before
// it polls the topic again polls no faster than its readings go out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace fieldlink::gateway {

class ReadingSource {
 public:
  virtual void left(int slot) = 0;  // from the thread that took or dropped it

 protected:
  ~ReadingSource() = default;
};

struct Message {
  std::string topic;
  std::string payload;
  bool retain = false;
  bool reading = false;  // may be coalesced or dropped
  ReadingSource* source = nullptr;
  int slot = 0;
};

// Tells each message's source that it has left.
void tell_sources(const std::vector<Message>& messages);

class Outbox {
 public:
  explicit Outbox(std::size_t reading_capacity);

  // Called after each push, from the pushing thread (the broker side wakes up).
  void on_push(std::function<void()> notify);

  void push(Message message);
  std::optional<Message> take();  // the oldest message, if any
  // Moves up to `most` of the oldest messages to the end of `into`, under
  // one lock; how many it moved.
  std::size_t take(std::vector<Message>& into, std::size_t most);
  void put_back(Message message);  // a taken message that could not go out

  // Whether the broker side takes messages now (it is connected): only
  // then do sources wait for their readings to leave.
  bool draining() const { return draining_.load(std::memory_order_relaxed); }
  void set_draining(bool on) { draining_ = on; }

  std::size_t depth() const;
  std::uint64_t drops() const;

 private:
  // With the lock held; the dropped reading's source and slot, if any.
  std::pair<ReadingSource*, int> drop_one_reading();

  mutable std::mutex mutex_;
  std::deque<Message> queue_;
  std::unordered_map<std::string, std::size_t> readings_per_topic_;
  std::size_t readings_ = 0;
  std::size_t capacity_;
  std::uint64_t drops_ = 0;
  std::function<void()> notify_;
  std::atomic<bool> draining_{false};
};

}  // namespace fieldlink::gateway
