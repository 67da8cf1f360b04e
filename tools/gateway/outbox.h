// The messages on their way to the broker, in the order they were made.
// Readings are bounded: beyond the capacity the oldest reading that a newer
// one on the same topic supersedes is dropped (coalescing), else the oldest
// reading; every drop is counted. Everything else (command results,
// availability, the gateway's status) is never dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace fieldlink::gateway {

struct Message {
  std::string topic;
  std::string payload;
  bool retain = false;
  bool reading = false;  // may be coalesced or dropped
};

class Outbox {
 public:
  explicit Outbox(std::size_t reading_capacity);

  // Called after each push, from the pushing thread (the broker side wakes up).
  void on_push(std::function<void()> notify);

  void push(Message message);
  std::optional<Message> take();   // the oldest message, if any
  void put_back(Message message);  // a taken message that could not go out

  std::size_t depth() const;
  std::uint64_t drops() const;

 private:
  void drop_one_reading();  // with the lock held

  mutable std::mutex mutex_;
  std::deque<Message> queue_;
  std::unordered_map<std::string, std::size_t> readings_per_topic_;
  std::size_t readings_ = 0;
  std::size_t capacity_;
  std::uint64_t drops_ = 0;
  std::function<void()> notify_;
};

}  // namespace fieldlink::gateway
