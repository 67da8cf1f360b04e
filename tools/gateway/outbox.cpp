#include "outbox.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "fmt/format.h"

namespace fieldlink::gateway {
namespace {

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool stored_kind(const Message& message) { return message.reading || message.keep; }

}  // namespace

Outbox::Outbox(std::size_t reading_capacity, std::unique_ptr<Store> store, double sync)
    : capacity_(reading_capacity), store_(std::move(store)), sync_(sync) {
  if (!store_) return;
  if (!store_->open()) {
    store_problem_ = store_->error();
    ++store_errors_;
    return;
  }
  for (auto& row : store_->messages()) {
    Message message(std::move(row.topic), std::move(row.payload), row.retain, row.reading,
                    !row.reading);
    message.device = std::move(row.device);
    message.seq = row.seq;
    message.made_us = row.made_us;
    message.row = row.row;
    message.batch = 0;  // committed
    ++stored_;
    if (message.reading) {
      ++readings_per_topic_[message.topic];
      ++readings_;
    }
    queue_.push_back(std::move(message));
  }
  while (readings_ > capacity_) drop_one_reading();
  commit_locked();
  last_sync_us_ = now_us();
}

void Outbox::on_push(std::function<void()> notify) {
  const std::lock_guard lock(mutex_);
  notify_ = std::move(notify);
}

void Outbox::push(Message message) {
  std::function<void()> notify;
  {
    const std::lock_guard lock(mutex_);
    if (message.made_us == 0) message.made_us = now_us();
    if (store_ && store_->open() && stored_kind(message)) {
      const StoredRow row{0,
                          message.topic,
                          message.payload,
                          message.retain,
                          message.reading,
                          message.device,
                          message.seq,
                          message.made_us};
      if (store_->insert(row, message.row)) {
        message.batch = batch_;
        ++stored_;
        ++batch_inserted_;
        if (message.reading) {
          auto& seq = batch_seqs_[message.device];
          seq = std::max(seq, message.seq);
        }
      } else {
        message.row = 0;
        store_failed();
      }
    }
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

void Outbox::forget(const Message& message) {
  if (message.row == 0) return;
  if (store_->erase(message.row)) {
    --stored_;
    batch_erased_.push_back(message.row);
  } else {
    store_failed();
    erase_later_.push_back(message.row);
  }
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
  const Message dropped = std::move(*victim);
  queue_.erase(victim);
  forget(dropped);
}

void Outbox::store_failed() {
  ++store_errors_;
  if (store_problem_.empty()) {
    fmt::print("fieldlink-gateway: the store fails, messages wait in memory: {}\n",
               store_->error());
    std::fflush(stdout);
  }
  store_problem_ = store_->error();
  // The batch is gone: its messages wait in memory alone, its removals come again.
  for (auto& message : queue_) {
    if (message.row != 0 && message.batch == batch_) message.row = 0;
  }
  stored_ -= batch_inserted_;
  stored_ += batch_erased_.size();
  erase_later_.insert(erase_later_.end(), batch_erased_.begin(), batch_erased_.end());
  batch_erased_.clear();
  batch_inserted_ = 0;
  batch_seqs_.clear();
  ++batch_;
}

void Outbox::commit_locked() {
  if (!store_ || !store_->open()) return;
  const auto later = std::move(erase_later_);
  erase_later_.clear();
  for (const auto row : later) {
    Message gone;
    gone.row = row;
    forget(gone);
  }
  if (store_->in_batch()) {
    if (!store_->commit(batch_seqs_)) {
      store_failed();
      return;
    }
    if (!store_problem_.empty()) {
      fmt::print("fieldlink-gateway: the store works again\n");
      std::fflush(stdout);
    }
    store_problem_.clear();
    batch_seqs_.clear();
    batch_inserted_ = 0;
    batch_erased_.clear();
    ++batch_;
  }
  const auto now = now_us();
  if (sync_ > 0 && static_cast<double>(now - last_sync_us_) >= sync_ * 1e6) {
    last_sync_us_ = now;
    if (!store_->sync()) store_failed();
  }
}

void Outbox::commit() {
  const std::lock_guard lock(mutex_);
  commit_locked();
}

std::optional<Message> Outbox::take() {
  const std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  // Nothing goes out before it is in the store.
  if (queue_.front().row != 0 && queue_.front().batch == batch_) commit_locked();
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

void Outbox::acknowledged(std::int64_t row) {
  if (row == 0) return;
  const std::lock_guard lock(mutex_);
  Message gone;
  gone.row = row;
  forget(gone);
}

std::map<std::string, std::uint64_t> Outbox::stored_seqs() {
  const std::lock_guard lock(mutex_);
  return store_ ? store_->seqs() : std::map<std::string, std::uint64_t>{};
}

std::map<std::string, std::vector<std::string>> Outbox::stored_command_ids() {
  const std::lock_guard lock(mutex_);
  return store_ ? store_->command_ids() : std::map<std::string, std::vector<std::string>>{};
}

bool Outbox::remember_command(const std::string& device, const std::string& id, std::size_t keep) {
  const std::lock_guard lock(mutex_);
  if (!store_ || !store_->open()) return false;
  if (!store_->remember_command(device, id, keep)) {
    store_failed();
    return false;
  }
  commit_locked();
  return store_problem_.empty();
}

std::size_t Outbox::depth() const {
  const std::lock_guard lock(mutex_);
  return queue_.size();
}

std::uint64_t Outbox::drops() const {
  const std::lock_guard lock(mutex_);
  return drops_;
}

StoreState Outbox::store_state() const {
  const std::lock_guard lock(mutex_);
  StoreState state;
  state.enabled = store_ != nullptr;
  state.stored = stored_;
  state.errors = store_errors_;
  state.problem = store_problem_;
  if (!queue_.empty()) {
    state.oldest_unsent_s = static_cast<double>(now_us() - queue_.front().made_us) / 1e6;
  }
  return state;
}

}  // namespace fieldlink::gateway
