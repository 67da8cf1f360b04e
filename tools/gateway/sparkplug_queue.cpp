#include "sparkplug_queue.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>

namespace fieldlink::gateway {
namespace {

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS readings (
  id INTEGER PRIMARY KEY, device TEXT NOT NULL, kind INTEGER NOT NULL, word INTEGER NOT NULL,
  state INTEGER NOT NULL, time_us INTEGER NOT NULL, seq INTEGER NOT NULL, result TEXT);
CREATE TABLE IF NOT EXISTS seqs (device TEXT PRIMARY KEY, seq INTEGER NOT NULL) WITHOUT ROWID;
)";

std::string text_at(sqlite3_stmt* statement, int column) {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  return bytes ? std::string(bytes) : std::string();
}

void bind_text(sqlite3_stmt* statement, int column, const std::string& text) {
  sqlite3_bind_text(statement, column, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// The kind of a row that holds a command's result (beyond ReadingKind's).
constexpr int kResultKind = 3;

bool step_done(sqlite3_stmt* statement) {
  const bool done = sqlite3_step(statement) == SQLITE_DONE;
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  return done;
}

}  // namespace

void bind_queued(sqlite3_stmt* statement, const QueuedReading& reading) {
  sqlite3_bind_int64(statement, 1, static_cast<sqlite3_int64>(reading.id));
  bind_text(statement, 2, reading.device);
  const bool result = !reading.result.empty();
  sqlite3_bind_int(statement, 3, result ? kResultKind : static_cast<int>(reading.event.kind));
  sqlite3_bind_int(statement, 4, reading.event.word);
  sqlite3_bind_int(statement, 5, reading.event.state);
  sqlite3_bind_int64(statement, 6, reading.event.time_us);
  sqlite3_bind_int64(statement, 7, static_cast<sqlite3_int64>(reading.event.seq));
  if (result) bind_text(statement, 8, reading.result);
}

bool queued_at(sqlite3_stmt* statement, QueuedReading& reading) {
  reading.id = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 0));
  reading.device = text_at(statement, 1);
  const auto kind = sqlite3_column_int(statement, 2);
  if (kind == kResultKind) {
    reading.result = text_at(statement, 7);
    if (reading.result.empty()) return false;
  } else if (kind < 0 || kind > static_cast<int>(ReadingKind::vcc)) {
    return false;
  } else {
    reading.event.kind = static_cast<ReadingKind>(kind);
  }
  reading.event.word = static_cast<std::uint16_t>(sqlite3_column_int(statement, 3));
  reading.event.state = static_cast<std::uint16_t>(sqlite3_column_int(statement, 4));
  reading.event.time_us = sqlite3_column_int64(statement, 5);
  reading.event.seq = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 6));
  return true;
}

bool add_result_column(sqlite3* db, const char* table, std::string& error) {
  sqlite3_stmt* probe = nullptr;
  const auto select = std::string("SELECT result FROM ") + table + " LIMIT 0";
  const bool has = sqlite3_prepare_v2(db, select.c_str(), -1, &probe, nullptr) == SQLITE_OK;
  sqlite3_finalize(probe);
  if (has) return true;
  const auto alter = std::string("ALTER TABLE ") + table + " ADD COLUMN result TEXT";
  if (sqlite3_exec(db, alter.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  error = std::string("cannot add the result column to ") + table + ": " + sqlite3_errmsg(db);
  return false;
}

SparkplugQueue::SparkplugQueue(const StoreConfig& config, const std::string& name) {
  std::string file;
  db_ = open_database(config, name, kSchema, file, error_);
  if (!db_) return;
  if (!add_result_column(db_, "readings", error_)) {
    sqlite3_close(db_);
    db_ = nullptr;
    return;
  }
  insert_ = prepare((std::string("INSERT OR REPLACE INTO readings (") + kQueuedColumns +
                     ") VALUES " + kQueuedValues)
                        .c_str());
  erase_ = prepare("DELETE FROM readings WHERE id = ?");
  seq_ = prepare(
      "INSERT INTO seqs (device, seq) VALUES (?, ?) "
      "ON CONFLICT (device) DO UPDATE SET seq = max(seq, excluded.seq)");
  if (!insert_ || !erase_ || !seq_) {
    error_ = "cannot set up " + file + ": " + sqlite3_errmsg(db_);
    for (auto* statement : {insert_, erase_, seq_}) sqlite3_finalize(statement);
    insert_ = erase_ = seq_ = nullptr;
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

SparkplugQueue::~SparkplugQueue() {
  if (!db_) return;
  for (auto* statement : {insert_, erase_, seq_}) sqlite3_finalize(statement);
  sqlite3_close(db_);
}

sqlite3_stmt* SparkplugQueue::prepare(const char* sql) {
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
  return statement;
}

bool SparkplugQueue::fail(const char* what) {
  error_ = std::string(what) + ": " + sqlite3_errmsg(db_);
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return false;
}

std::vector<QueuedReading> SparkplugQueue::readings() {
  std::vector<QueuedReading> out;
  if (!db_) return out;
  sqlite3_stmt* statement =
      prepare((std::string("SELECT ") + kQueuedColumns + " FROM readings ORDER BY id").c_str());
  while (statement && sqlite3_step(statement) == SQLITE_ROW) {
    QueuedReading reading;
    if (queued_at(statement, reading)) out.push_back(std::move(reading));
  }
  sqlite3_finalize(statement);
  return out;
}

std::map<std::string, std::uint64_t> SparkplugQueue::seqs() {
  std::map<std::string, std::uint64_t> out;
  if (!db_) return out;
  sqlite3_stmt* statement = prepare("SELECT device, seq FROM seqs");
  while (statement && sqlite3_step(statement) == SQLITE_ROW) {
    out[text_at(statement, 0)] = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 1));
  }
  sqlite3_finalize(statement);
  return out;
}

bool SparkplugQueue::write(const std::vector<QueuedReading>& added,
                           const std::vector<std::uint64_t>& removed) {
  if (!db_) return false;
  if (added.empty() && removed.empty()) return true;
  if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail("cannot begin a write");
  }
  for (const auto id : removed) {
    sqlite3_bind_int64(erase_, 1, static_cast<sqlite3_int64>(id));
    if (!step_done(erase_)) return fail("cannot remove a reading");
  }
  std::map<std::string, std::uint64_t> seqs;
  for (const auto& reading : added) {
    bind_queued(insert_, reading);
    if (!step_done(insert_)) return fail("cannot store a reading");
    if (!reading.result.empty()) continue;  // a result has no seq
    auto& seq = seqs[reading.device];
    seq = std::max(seq, reading.event.seq);
  }
  for (const auto& [device, seq] : seqs) {
    bind_text(seq_, 1, device);
    sqlite3_bind_int64(seq_, 2, static_cast<sqlite3_int64>(seq));
    if (!step_done(seq_)) return fail("cannot store a seq");
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail("cannot commit");
  }
  error_.clear();
  return true;
}

bool SparkplugQueue::sync() {
  if (!db_) return false;
  if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) !=
      SQLITE_OK) {
    return fail("cannot bring the store to the disk");
  }
  return true;
}

}  // namespace fieldlink::gateway
