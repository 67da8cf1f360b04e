#include "outbox.h"

#include <utility>

namespace fieldlink::gateway {

Outbox::Outbox(std::size_t reading_capacity) : capacity_(reading_capacity) {}

void Outbox::on_push(std::function<void()> notify) {
  const std::lock_guard lock(mutex_);
  notify_ = std::move(notify);
}

void tell_sources(const std::vector<Message>& messages) {
  for (const auto& message : messages) {
    if (message.source) message.source->left(message.slot);
  }
}

void Outbox::push(Message message) {
  std::function<void()> notify;
  std::vector<std::pair<ReadingSource*, int>> dropped;
  {
    const std::lock_guard lock(mutex_);
    if (message.reading) {
      ++readings_per_topic_[message.topic];
      ++readings_;
    }
    queue_.push_back(std::move(message));
    while (readings_ > capacity_) {
      const auto source = drop_one_reading();
      if (source.first) dropped.push_back(source);
    }
    notify = notify_;
  }
  for (const auto& [source, slot] : dropped) source->left(slot);
  if (notify) notify();
}

std::pair<ReadingSource*, int> Outbox::drop_one_reading() {
  auto victim = queue_.end();
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (!it->reading) continue;
    if (victim == queue_.end()) victim = it;  // the oldest reading, if none is superseded
    if (readings_per_topic_[it->topic] > 1) {
      victim = it;
      break;
    }
  }
  if (victim == queue_.end()) return {};
  if (--readings_per_topic_[victim->topic] == 0) readings_per_topic_.erase(victim->topic);
  --readings_;
  ++drops_;
  const std::pair<ReadingSource*, int> source{victim->source, victim->slot};
  queue_.erase(victim);
  return source;
}

std::optional<Message> Outbox::take() {
  std::vector<Message> one;
  if (take(one, 1) == 0) return std::nullopt;
  return std::move(one.front());
}

std::size_t Outbox::take(std::vector<Message>& into, std::size_t most) {
  const std::lock_guard lock(mutex_);
  std::size_t moved = 0;
  for (; moved < most && !queue_.empty(); ++moved) {
    Message& message = queue_.front();
    if (message.reading) {
      if (--readings_per_topic_[message.topic] == 0) readings_per_topic_.erase(message.topic);
      --readings_;
    }
    into.push_back(std::move(message));
    queue_.pop_front();
  }
  return moved;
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
