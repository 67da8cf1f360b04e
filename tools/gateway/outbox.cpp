#include "outbox.h"

#include <utility>

namespace fieldlink::gateway {

Outbox::Outbox(std::size_t reading_capacity) : capacity_(reading_capacity) {}

void Outbox::on_push(std::function<void()> notify) {
  const std::lock_guard lock(mutex_);
  notify_ = std::move(notify);
}

void Outbox::push(Message message) {
  std::function<void()> notify;
  {
    const std::lock_guard lock(mutex_);
    if (message.reading) {
      ++readings_per_topic_[message.topic];
      ++readings_;
    }
    queue_.push_back(std::move(message));
    while (readings_ > capacity_) drop_one_reading();
    notify = notify_;
  }
  if (notify) notify();
}

void Outbox::drop_one_reading() {
  auto victim = queue_.end();
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (!it->reading) continue;
    if (victim == queue_.end()) victim = it;  // the oldest reading, if none is superseded
    if (readings_per_topic_[it->topic] > 1) {
      victim = it;
      break;
    }
  }
  if (victim == queue_.end()) return;
  if (--readings_per_topic_[victim->topic] == 0) readings_per_topic_.erase(victim->topic);
  --readings_;
  ++drops_;
  queue_.erase(victim);
}

std::optional<Message> Outbox::take() {
  const std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  Message message = std::move(queue_.front());
  queue_.pop_front();
  if (message.reading) {
    if (--readings_per_topic_[message.topic] == 0) readings_per_topic_.erase(message.topic);
    --readings_;
  }
  return message;
}

void Outbox::put_back(Message message) {
  const std::lock_guard lock(mutex_);
  if (message.reading) {
    ++readings_per_topic_[message.topic];
    ++readings_;
  }
  queue_.push_front(std::move(message));
}

std::size_t Outbox::depth() const {
  const std::lock_guard lock(mutex_);
  return queue_.size();
}

std::uint64_t Outbox::drops() const {
  const std::lock_guard lock(mutex_);
  return drops_;
}

}  // namespace fieldlink::gateway
