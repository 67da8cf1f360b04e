#include "store.h"

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "sparkplug_queue.h"

namespace fieldlink::gateway {
namespace {

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS outbox (
  row INTEGER PRIMARY KEY AUTOINCREMENT,
  topic TEXT NOT NULL, payload BLOB NOT NULL, retain INTEGER NOT NULL, reading INTEGER NOT NULL,
  device TEXT NOT NULL, seq INTEGER NOT NULL, made_us INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS seqs (
  device TEXT PRIMARY KEY, seq INTEGER NOT NULL, reserved INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS commands (
  row INTEGER PRIMARY KEY AUTOINCREMENT, device TEXT NOT NULL, id TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS commands_of_device ON commands (device, row);
CREATE TABLE IF NOT EXISTS sparkplug_readings (
  id INTEGER PRIMARY KEY, device TEXT NOT NULL, kind INTEGER NOT NULL, word INTEGER NOT NULL,
  state INTEGER NOT NULL, time_us INTEGER NOT NULL, seq INTEGER NOT NULL, result TEXT);
)";

std::string text_at(sqlite3_stmt* statement, int column) {
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
  return bytes
             ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
             : std::string();
}

// This boot of the machine (Linux): a different one means the machine
// started again since.
std::string boot_id() {
  std::ifstream file("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(file, id);
  return id;
}

// Statement results, stepped to the end and reset for their next use.
struct Reset {
  sqlite3_stmt* statement;
  ~Reset() {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  }
};

}  // namespace

// The gateway's databases (the store, the Sparkplug queue) are opened alike.
sqlite3* open_database(const StoreConfig& config, const std::string& name, const char* schema,
                       std::string& file, std::string& error) {
  std::error_code ec;
  std::filesystem::create_directories(config.path, ec);
  file = (std::filesystem::path(config.path) / (name + ".sqlite")).string();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    error = "cannot open " + file + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 1000);
  // Small pages: a transaction writes each page it touched whole into the
  // log (a reading of some 150 bytes costs a page, and as much again when
  // it is synced). A file made with other pages keeps them.
  const std::string settings =
      "PRAGMA page_size = 1024; PRAGMA journal_mode = WAL; PRAGMA synchronous = " +
      std::string(config.sync == 0 ? "FULL" : "NORMAL") + "; PRAGMA journal_size_limit = 4194304;";
  char* message = nullptr;
  long long page_size = 0;
  const auto read_page_size = [](void* out, int, char** values, char**) {
    *static_cast<long long*>(out) = values[0] ? std::atoll(values[0]) : 0;
    return 0;
  };
  const bool set_up =
      sqlite3_exec(db, settings.c_str(), nullptr, nullptr, &message) == SQLITE_OK &&
      sqlite3_exec(db, "PRAGMA page_size", read_page_size, &page_size, &message) == SQLITE_OK &&
      page_size > 0 &&
      sqlite3_exec(
          db,
          ("PRAGMA max_page_count = " +
           std::to_string(static_cast<long long>(config.max_mib) * 1024 * 1024 / page_size))
              .c_str(),
          nullptr, nullptr, &message) == SQLITE_OK;
  if (!set_up || sqlite3_exec(db, schema, nullptr, nullptr, &message) != SQLITE_OK) {
    error = "cannot set up " + file + ": " + (message ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

Store::Store(const StoreConfig& config, const std::string& name) {
  db_ = open_database(config, name, kSchema, file_, error_);
  if (!db_) return;
  if (!add_result_column(db_, "sparkplug_readings", error_)) {
    sqlite3_close(db_);
    db_ = nullptr;
    return;
  }
  insert_ = prepare(
      "INSERT INTO outbox (topic, payload, retain, reading, device, seq, made_us) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)");
  erase_ = prepare("DELETE FROM outbox WHERE row = ?");
  seq_ = prepare(
      "INSERT INTO seqs (device, seq, reserved) VALUES (?, ?, ?) "
      "ON CONFLICT (device) DO UPDATE SET seq = max(seq, excluded.seq), "
      "reserved = max(reserved, excluded.reserved)");
  meta_ = prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)");
  command_ = prepare("INSERT INTO commands (device, id) VALUES (?, ?)");
  trim_commands_ = prepare(
      "DELETE FROM commands WHERE device = ?1 AND row <= "
      "(SELECT row FROM commands WHERE device = ?1 ORDER BY row DESC LIMIT 1 OFFSET ?2)");
  insert_queued_ = prepare((std::string("INSERT OR REPLACE INTO sparkplug_readings (") +
                            kQueuedColumns + ") VALUES " + kQueuedValues)
                               .c_str());
  erase_queued_ = prepare("DELETE FROM sparkplug_readings WHERE id = ?");
  begin_ = prepare("BEGIN");
  commit_ = prepare("COMMIT");
  if (!insert_ || !erase_ || !seq_ || !command_ || !trim_commands_ || !meta_ || !insert_queued_ ||
      !erase_queued_ || !begin_ || !commit_) {
    error_ = "cannot set up " + file_ + ": " + sqlite3_errmsg(db_);
    for (auto* statement : statements()) sqlite3_finalize(statement);
    insert_ = erase_ = seq_ = command_ = trim_commands_ = meta_ = nullptr;
    insert_queued_ = erase_queued_ = begin_ = commit_ = nullptr;
    sqlite3_close(db_);
    db_ = nullptr;
    return;
  }
  // How the last run ended, and on which boot; this run is not clean
  // until it says so, which is on the disk before anything is published.
  std::map<std::string, std::string> last;
  sqlite3_stmt* read = prepare("SELECT key, value FROM meta");
  while (read && sqlite3_step(read) == SQLITE_ROW) last[text_at(read, 0)] = text_at(read, 1);
  sqlite3_finalize(read);
  after_power_cut_ = last.count("boot") && last["clean"] != "1" && last["boot"] != boot_id();
  if (!set("boot", boot_id()) || !set("clean", "0") || !commit() || !sync()) {
    error_ = "cannot write " + file_ + ": " + error_;
  }
}

bool Store::set(const std::string& key, const std::string& value) {
  if (!begin()) return false;
  const Reset reset{meta_};
  sqlite3_bind_text(meta_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  sqlite3_bind_text(meta_, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  if (sqlite3_step(meta_) != SQLITE_DONE) return fail("cannot write the store's state");
  return true;
}

void Store::mark_clean() {
  if (set("clean", "1") && commit()) sync();
}

Store::~Store() {
  if (!db_) return;
  if (in_batch_) exec("ROLLBACK");
  for (auto* statement : statements()) sqlite3_finalize(statement);
  sqlite3_close(db_);
}

std::array<sqlite3_stmt*, 10> Store::statements() const {
  return {insert_, erase_,         seq_,          command_, trim_commands_,
          meta_,   insert_queued_, erase_queued_, begin_,   commit_};
}

bool Store::step(sqlite3_stmt* statement) {
  const Reset reset{statement};
  return sqlite3_step(statement) == SQLITE_DONE;
}

sqlite3_stmt* Store::prepare(const char* sql) {
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
  return statement;
}

bool Store::exec(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool Store::fail(const char* what) {
  error_ = std::string(what) + ": " + sqlite3_errmsg(db_);
  if (!sqlite3_get_autocommit(db_)) exec("ROLLBACK");
  in_batch_ = false;
  return false;
}

bool Store::begin() {
  if (!db_) return false;
  if (in_batch_) return true;
  if (!step(begin_)) return fail("cannot begin a write");
  in_batch_ = true;
  return true;
}

std::vector<StoredRow> Store::messages() {
  std::vector<StoredRow> rows;
  if (!db_) return rows;
  sqlite3_stmt* statement = prepare(
      "SELECT row, topic, payload, retain, reading, device, seq, made_us FROM outbox "
      "ORDER BY row");
  while (statement && sqlite3_step(statement) == SQLITE_ROW) {
    rows.push_back({sqlite3_column_int64(statement, 0), text_at(statement, 1),
                    text_at(statement, 2), sqlite3_column_int(statement, 3) != 0,
                    sqlite3_column_int(statement, 4) != 0, text_at(statement, 5),
                    static_cast<std::uint64_t>(sqlite3_column_int64(statement, 6)),
                    sqlite3_column_int64(statement, 7)});
  }
  sqlite3_finalize(statement);
  return rows;
}

std::map<std::string, std::uint64_t> Store::seqs() {
  std::map<std::string, std::uint64_t> out;
  if (!db_) return out;
  // A reading still in the outbox may be above what the table holds.
  sqlite3_stmt* statement = prepare(
      after_power_cut_ ? "SELECT device, max(seq) FROM (SELECT device, max(seq, reserved) AS seq "
                         "FROM seqs UNION ALL SELECT device, seq FROM outbox WHERE reading) "
                         "GROUP BY device"
                       : "SELECT device, max(seq) FROM (SELECT device, seq FROM seqs UNION ALL "
                         "SELECT device, seq FROM outbox WHERE reading) GROUP BY device");
  while (statement && sqlite3_step(statement) == SQLITE_ROW) {
    out[text_at(statement, 0)] = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 1));
  }
  sqlite3_finalize(statement);
  return out;
}

std::map<std::string, std::vector<std::string>> Store::command_ids() {
  std::map<std::string, std::vector<std::string>> out;
  if (!db_) return out;
  sqlite3_stmt* statement = prepare("SELECT device, id FROM commands ORDER BY row");
  while (statement && sqlite3_step(statement) == SQLITE_ROW) {
    out[text_at(statement, 0)].push_back(text_at(statement, 1));
  }
  sqlite3_finalize(statement);
  return out;
}

bool Store::insert(const StoredRow& row, std::int64_t& id) {
  if (!begin()) return false;
  const Reset reset{insert_};
  sqlite3_bind_text(insert_, 1, row.topic.data(), static_cast<int>(row.topic.size()),
                    SQLITE_STATIC);
  sqlite3_bind_blob(insert_, 2, row.payload.data(), static_cast<int>(row.payload.size()),
                    SQLITE_STATIC);
  sqlite3_bind_int(insert_, 3, row.retain ? 1 : 0);
  sqlite3_bind_int(insert_, 4, row.reading ? 1 : 0);
  sqlite3_bind_text(insert_, 5, row.device.data(), static_cast<int>(row.device.size()),
                    SQLITE_STATIC);
  sqlite3_bind_int64(insert_, 6, static_cast<sqlite3_int64>(row.seq));
  sqlite3_bind_int64(insert_, 7, row.made_us);
  if (sqlite3_step(insert_) != SQLITE_DONE) return fail("cannot store a message");
  id = sqlite3_last_insert_rowid(db_);
  return true;
}

bool Store::erase(std::int64_t id) {
  if (!begin()) return false;
  const Reset reset{erase_};
  sqlite3_bind_int64(erase_, 1, id);
  if (sqlite3_step(erase_) != SQLITE_DONE) return fail("cannot remove a sent message");
  return true;
}

bool Store::insert_queued(const QueuedReading& reading) {
  if (!begin()) return false;
  const Reset reset{insert_queued_};
  bind_queued(insert_queued_, reading);
  if (sqlite3_step(insert_queued_) != SQLITE_DONE) return fail("cannot store a Sparkplug reading");
  return true;
}

bool Store::erase_queued(std::uint64_t id) {
  if (!begin()) return false;
  const Reset reset{erase_queued_};
  sqlite3_bind_int64(erase_queued_, 1, static_cast<sqlite3_int64>(id));
  if (sqlite3_step(erase_queued_) != SQLITE_DONE) {
    return fail("cannot remove a sent Sparkplug reading");
  }
  return true;
}

std::vector<QueuedReading> Store::queued() {
  std::vector<QueuedReading> out;
  if (!db_) return out;
  sqlite3_stmt* statement = prepare(
      (std::string("SELECT ") + kQueuedColumns + " FROM sparkplug_readings ORDER BY id").c_str());
  while (statement && sqlite3_step(statement) == SQLITE_ROW) {
    QueuedReading reading;
    if (queued_at(statement, reading)) out.push_back(std::move(reading));
  }
  sqlite3_finalize(statement);
  return out;
}

bool Store::remember_command(const std::string& device, const std::string& id, std::size_t keep) {
  if (!begin()) return false;
  {
    const Reset reset{command_};
    sqlite3_bind_text(command_, 1, device.data(), static_cast<int>(device.size()), SQLITE_STATIC);
    sqlite3_bind_text(command_, 2, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    if (sqlite3_step(command_) != SQLITE_DONE) return fail("cannot remember a command");
  }
  const Reset reset{trim_commands_};
  sqlite3_bind_text(trim_commands_, 1, device.data(), static_cast<int>(device.size()),
                    SQLITE_STATIC);
  sqlite3_bind_int64(trim_commands_, 2, static_cast<sqlite3_int64>(keep));
  if (sqlite3_step(trim_commands_) != SQLITE_DONE) return fail("cannot remember a command");
  return true;
}

bool Store::commit(const std::map<std::string, SeqMark>& seqs) {
  if (!in_batch_) return db_ != nullptr;
  for (const auto& [device, mark] : seqs) {
    const Reset reset{seq_};
    sqlite3_bind_text(seq_, 1, device.data(), static_cast<int>(device.size()), SQLITE_STATIC);
    sqlite3_bind_int64(seq_, 2, static_cast<sqlite3_int64>(mark.seq));
    sqlite3_bind_int64(seq_, 3, static_cast<sqlite3_int64>(mark.reserved));
    if (sqlite3_step(seq_) != SQLITE_DONE) return fail("cannot store a seq");
  }
  if (!step(commit_)) return fail("cannot commit");
  in_batch_ = false;
  error_.clear();
  return true;
}

bool Store::sync() {
  if (!db_ || in_batch_) return db_ != nullptr;
  if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) !=
      SQLITE_OK) {
    return fail("cannot bring the store to the disk");
  }
  return true;
}

}  // namespace fieldlink::gateway
