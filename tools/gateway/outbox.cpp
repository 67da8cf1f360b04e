#include "outbox.h"

#include <algorithm>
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

constexpr std::size_t kWriteBatch = 4096;  // messages written in one transaction at most
constexpr std::uint64_t kMostSeqReservation = 1 << 20;  // seqs reserved on the disk at a time
// Removals waiting that the broker side writes with what was pushed rather
// than leave them to the writer's next commit (within 0.1 s).
constexpr std::size_t kManyRemovals = 64;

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
  writing_ = true;
  for (auto& row : store_->messages()) {
    Message message(std::move(row.topic), std::move(row.payload), row.retain, row.reading,
                    !row.reading);
    message.device = std::move(row.device);
    message.seq = row.seq;
    message.made_us = row.made_us;
    message.row = row.row;
    message.serial = next_serial_++;
    message.saved = true;
    ++stored_;
    count_in(message);
    queue_.push_back(std::move(message));
  }
  while (readings_ > capacity_) drop_one_reading();
  last_sync_us_ = now_us();
  while (commit()) {
  }
}

Outbox::~Outbox() {
  stop_writer();
  while (commit()) {
  }
  const std::lock_guard lock(store_mutex_);
  if (writing_ && store_problem_.empty()) store_->mark_clean();
}

void Outbox::stop_writer() {
  {
    const std::lock_guard lock(mutex_);
    stop_writer_ = true;
  }
  wake_writer_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void Outbox::start_writer() {
  if (!writing_) return;
  writer_ = std::thread([this] {
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(sync_ > 0 ? std::min(sync_, 0.1) : 0.1));
    std::unique_lock lock(mutex_);
    while (!stop_writer_) {
      // While the broker side drains it writes what comes itself; this
      // thread syncs every period and writes while the broker is away.
      wake_writer_.wait_for(lock, period, [this] {
        return stop_writer_ || (unsaved_ > 0 && !draining_.load(std::memory_order_relaxed));
      });
      if (stop_writer_) break;
      const bool pushed = unsaved_ > 0;
      lock.unlock();
      commit();
      lock.lock();
      if (pushed && notify_) {
        const auto notify = notify_;
        lock.unlock();
        notify();
        lock.lock();
      }
    }
  });
}

void Outbox::on_push(std::function<void()> notify) {
  const std::lock_guard lock(mutex_);
  notify_ = std::move(notify);
}

void tell_sources(const std::vector<Message>& messages) {
  for (const auto& message : messages) {
    if (message.source) message.source->left(message.slot);
  }
}

void Outbox::push(Message message, std::optional<QueuedReading> sparkplug) {
  std::function<void()> notify;
  bool message_saved = false;
  std::vector<std::pair<ReadingSource*, int>> dropped;
  {
    const std::lock_guard lock(mutex_);
    if (message.made_us == 0) message.made_us = now_us();
    message.serial = next_serial_++;
    message.saved = !store_ || !writing_;
    message_saved = message.saved;
    if (!message.saved) ++unsaved_;
    if (sparkplug && !message.saved) {
      sparkplug_unsaved_.emplace_back(message.serial, std::move(*sparkplug));
    }
    count_in(message);
    queue_.push_back(std::move(message));
    while (readings_ > capacity_) drop_one_reading();
    dropped.swap(dropped_sources_);
    notify = notify_;
  }
  for (const auto& [source, slot] : dropped) source->left(slot);
  if (!message_saved && !draining()) {
    wake_writer_.notify_one();
  } else if (notify) {
    notify();
  }
}

// A broker that went away leaves what waits unsaved to the writer.
void Outbox::set_draining(bool on) {
  if (draining_.exchange(on) == on || on) return;
  { const std::lock_guard lock(mutex_); }
  wake_writer_.notify_one();
}

void Outbox::count_in(const Message& message) {
  if (!message.reading) return;
  auto& topic = readings_per_topic_[message.topic];
  ++topic.count;
  topic.newest = std::max(topic.newest, message.serial);
  ++readings_;
}

void Outbox::count_out(const Message& message) {
  if (!message.reading) return;
  const auto topic = readings_per_topic_.find(message.topic);
  if (--topic->second.count == 0) readings_per_topic_.erase(topic);
  --readings_;
}

bool Outbox::superseded(const Message& message) {
  return message.reading && message.serial < readings_per_topic_[message.topic].newest;
}

// A superseded reading not yet written goes first (it costs the store
// nothing), then the oldest superseded one, else the oldest reading.
void Outbox::drop_one_reading() {
  const auto is_superseded = [this](const Message& m) { return superseded(m); };
  const auto unsaved = queue_.end() - static_cast<std::ptrdiff_t>(unsaved_);
  auto victim = std::find_if(unsaved, queue_.end(), is_superseded);
  if (victim == queue_.end()) {
    const auto saved = std::find_if(queue_.begin(), unsaved, is_superseded);
    if (saved != unsaved) victim = saved;
  }
  if (victim == queue_.end()) {
    victim = std::find_if(queue_.begin(), queue_.end(), [](const Message& m) { return m.reading; });
  }
  if (victim == queue_.end()) return;
  count_out(*victim);
  ++drops_;
  if (!victim->saved) --unsaved_;
  if (victim->row != 0) dropped_rows_.push_back(victim->row);
  if (victim->source) dropped_sources_.emplace_back(victim->source, victim->slot);
  queue_.erase(victim);
}

void Outbox::store_failed() {
  ++store_errors_;
  if (store_problem_.empty()) {
    fmt::print("fieldlink-gateway: the store fails, messages wait in memory: {}\n",
               store_->error());
    std::fflush(stdout);
  }
  store_problem_ = store_->error();
}

// One transaction: the removals, the new messages and Sparkplug rows,
// their devices' seqs.
bool Outbox::write(std::vector<Message>& batch, const std::vector<QueuedReading>& sparkplug,
                   bool removals) {
  const auto removed = removals ? acknowledged_rows_.size() : 0;
  if (removals) {
    for (const auto row : acknowledged_rows_) {
      if (!store_->erase(row)) return false;
    }
    for (const auto id : sparkplug_removing_) {
      if (!store_->erase_queued(id)) return false;
    }
  }
  std::map<std::string, Store::SeqMark> seqs;
  bool reserved = false;
  // `in_row`: the reading's own row holds the seq until it is removed.
  const auto mark_seq = [&](const std::string& device, std::uint64_t seq, bool in_row) {
    if (in_row) {
      auto& unmarked = unmarked_[device];
      unmarked = std::max(unmarked, seq);
    } else {
      auto& mark = seqs[device];
      mark.seq = std::max(mark.seq, seq);
    }
    // A seq above the reservation reserves the next ones, on the disk
    // before any of them is published: after a power cut the next run
    // goes on above them.
    auto& reservation = reserved_[device];
    if (seq <= reservation.limit) return;
    // A device that used its reservation up within `sync` seconds gets
    // twice as many next time: at most about one sync per device and
    // period, and a gap after a power cut of some two periods' readings.
    const auto now = std::chrono::steady_clock::now();
    if (reservation.limit != 0 &&
        now - reservation.made < std::chrono::duration<double>(std::max(sync_, 0.1))) {
      reservation.block = std::min(reservation.block * 2, kMostSeqReservation);
    }
    reservation.limit = seq + reservation.block;
    reservation.made = now;
    auto& mark = seqs[device];
    mark.seq = std::max(mark.seq, seq);
    mark.reserved = reservation.limit;
    reserved = true;
  };
  for (auto& message : batch) {
    if (!stored_kind(message)) continue;
    const StoredRow row{0,
                        message.topic,
                        message.payload,
                        message.retain,
                        message.reading,
                        message.device,
                        message.seq,
                        message.made_us};
    if (!store_->insert(row, message.row)) return false;
    if (message.reading) mark_seq(message.device, message.seq, true);
  }
  for (const auto& reading : sparkplug) {
    if (!store_->insert_queued(reading)) return false;
    if (reading.result.empty()) mark_seq(reading.device, reading.event.seq, false);
  }
  // Rows leave: the seqs they held go into the devices' rows first.
  if (removals) {
    for (const auto& [device, seq] : unmarked_) {
      auto& mark = seqs[device];
      mark.seq = std::max(mark.seq, seq);
    }
  }
  if (!store_->commit(seqs)) return false;
  if (reserved && sync_ > 0 && !store_->sync()) return false;
  if (removals) {
    acknowledged_rows_.clear();
    sparkplug_removing_.clear();
    unmarked_.clear();
  }
  stored_ -= removed;
  return true;
}

void Outbox::write_pushed() {
  if (!writing_) return;
  {
    const std::lock_guard lock(mutex_);
    if (unsaved_ == 0) return;
  }
  while (commit(false, Removals::when_many)) {
  }
}

bool Outbox::commit(bool may_sync, Removals removals) {
  const std::lock_guard store_lock(store_mutex_);
  if (!writing_) return false;
  std::vector<Message> batch;
  std::vector<QueuedReading> sparkplug;
  {
    const std::lock_guard lock(mutex_);
    acknowledged_rows_.insert(acknowledged_rows_.end(), dropped_rows_.begin(), dropped_rows_.end());
    dropped_rows_.clear();
    sparkplug_removing_.insert(sparkplug_removing_.end(), sparkplug_done_.begin(),
                               sparkplug_done_.end());
    sparkplug_done_.clear();
    // The oldest first, a bounded number at a time: the pushing threads
    // wait for this copy.
    const auto end = queue_.end() - static_cast<std::ptrdiff_t>(unsaved_) +
                     static_cast<std::ptrdiff_t>(std::min(unsaved_, kWriteBatch));
    for (auto it = queue_.end() - static_cast<std::ptrdiff_t>(unsaved_); it != end; ++it) {
      Message copy;
      copy.topic = it->topic;
      copy.payload = it->payload;
      copy.retain = it->retain;
      copy.reading = it->reading;
      copy.keep = it->keep;
      copy.device = it->device;
      copy.seq = it->seq;
      copy.made_us = it->made_us;
      copy.serial = it->serial;
      batch.push_back(std::move(copy));
    }
    // The Sparkplug rows of the readings in the batch (or dropped before it).
    const auto limit = end == queue_.end() ? UINT64_MAX : end->serial;
    while (!sparkplug_unsaved_.empty() && sparkplug_unsaved_.front().first < limit) {
      sparkplug.push_back(std::move(sparkplug_unsaved_.front().second));
      sparkplug_unsaved_.pop_front();
    }
  }
  // Every `sync` seconds, what is committed goes to the disk.
  const auto now = now_us();
  if (may_sync && sync_ > 0 && static_cast<double>(now - last_sync_us_) >= sync_ * 1e6) {
    last_sync_us_ = now;
    if (!store_->sync()) store_failed();
  }
  const bool removing = removals == Removals::all ||
                        acknowledged_rows_.size() + sparkplug_removing_.size() >= kManyRemovals;
  if (batch.empty() && sparkplug.empty() &&
      (!removing || (acknowledged_rows_.empty() && sparkplug_removing_.empty()))) {
    return false;
  }
  const bool written = write(batch, sparkplug, removing);
  if (written) {
    if (!store_problem_.empty()) {
      fmt::print("fieldlink-gateway: the store works again\n");
      std::fflush(stdout);
    }
    store_problem_.clear();
  } else {
    store_failed();  // the messages wait in memory alone; the removals come again
  }
  if (!sparkplug.empty()) {
    std::vector<std::uint64_t> ids;
    for (const auto& reading : sparkplug) ids.push_back(reading.id);
    const std::lock_guard saved_lock(saved_mutex_);
    if (sparkplug_saved_) sparkplug_saved_(ids);
  }
  const std::lock_guard lock(mutex_);
  for (auto& message : batch) {
    const auto it = std::lower_bound(
        queue_.begin(), queue_.end(), message.serial,
        [](const Message& queued, std::uint64_t serial) { return queued.serial < serial; });
    const bool queued = it != queue_.end() && it->serial == message.serial;
    if (written && message.row != 0) {
      ++stored_;
      if (!queued) dropped_rows_.push_back(message.row);  // dropped while it was written
    }
    if (!queued) continue;
    it->row = written ? message.row : 0;
    it->saved = true;
    --unsaved_;
  }
  return unsaved_ > 0;
}

std::vector<Message> Outbox::take_some(std::size_t most) {
  std::vector<Message> out;
  const std::lock_guard lock(mutex_);
  while (out.size() < most && !queue_.empty() && queue_.front().saved) {
    out.push_back(std::move(queue_.front()));
    queue_.pop_front();
    count_out(out.back());
  }
  return out;
}

std::optional<Message> Outbox::take() {
  auto one = take_some(1);
  if (one.empty()) return std::nullopt;
  return std::move(one.front());
}

void Outbox::put_back(Message message) {
  const std::lock_guard lock(mutex_);
  count_in(message);
  queue_.push_front(std::move(message));
}

void Outbox::acknowledged(std::int64_t row) {
  if (row == 0) return;
  const std::lock_guard lock(store_mutex_);
  acknowledged_rows_.push_back(row);
}

std::map<std::string, std::uint64_t> Outbox::stored_seqs() {
  const std::lock_guard lock(store_mutex_);
  return writing_ ? store_->seqs() : std::map<std::string, std::uint64_t>{};
}

std::vector<QueuedReading> Outbox::stored_sparkplug() {
  const std::lock_guard lock(store_mutex_);
  return writing_ ? store_->queued() : std::vector<QueuedReading>{};
}

void Outbox::push_sparkplug(QueuedReading row) {
  {
    const std::lock_guard lock(mutex_);
    // After every message pushed so far: the next commit takes it.
    sparkplug_unsaved_.emplace_back(next_serial_, std::move(row));
  }
  while (commit(false)) {
  }
}

void Outbox::sparkplug_done(const std::vector<std::uint64_t>& ids) {
  const std::lock_guard lock(mutex_);
  sparkplug_done_.insert(sparkplug_done_.end(), ids.begin(), ids.end());
}

void Outbox::on_sparkplug_saved(SparkplugSaved saved) {
  const std::lock_guard lock(saved_mutex_);
  sparkplug_saved_ = std::move(saved);
}

std::map<std::string, std::vector<std::string>> Outbox::stored_command_ids() {
  const std::lock_guard lock(store_mutex_);
  return writing_ ? store_->command_ids() : std::map<std::string, std::vector<std::string>>{};
}

bool Outbox::remember_command(const std::string& device, const std::string& id, std::size_t keep) {
  const std::lock_guard lock(store_mutex_);
  if (!writing_) return false;
  // On the disk before the command runs, whatever store.sync says.
  if (!store_->remember_command(device, id, keep) || !store_->commit() ||
      (sync_ > 0 && !store_->sync())) {
    store_failed();
    return false;
  }
  return true;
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
  const std::lock_guard store_lock(store_mutex_);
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
