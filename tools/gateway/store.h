// The gateway's store on disk: the messages not yet acknowledged by the
// broker, the last `seq` of every device and the ids of the commands run
// lately, in one SQLite database in WAL mode (a crash of the process or of
// the machine leaves it consistent). Writes go into one open batch (a
// transaction) that commit() makes visible on disk; a failed write rolls
// the batch back and says why. Not thread-safe: the outbox serialises it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "reading_event.h"

struct sqlite3;
struct sqlite3_stmt;

namespace fieldlink::gateway {

struct StoreConfig {
  bool enabled = true;
  std::string path = "/var/lib/fieldlink-gateway";  // a directory
  // Seconds between two points where everything committed is on the disk
  // (a power cut may cost what came since); 0: every commit.
  double sync = 1.0;
  std::size_t max_mib = 1024;  // the database's size bound
};

// Opens (or makes) DIRECTORY/NAME.sqlite (its path into `file`) in WAL mode
// with the sync and size bounds of `config`, and runs `schema`; nullptr,
// with `error` saying why, when it could not.
sqlite3* open_database(const StoreConfig& config, const std::string& name, const char* schema,
                       std::string& file, std::string& error);

// One message as stored: the outbox's fields, in the order they were made.
struct StoredRow {
  std::int64_t row = 0;
  std::string topic;
  std::string payload;
  bool retain = false;
  bool reading = false;
  std::string device;
  std::uint64_t seq = 0;
  std::int64_t made_us = 0;
};

class Store {
 public:
  // Opens (or makes) DIRECTORY/NAME.sqlite; error() says why when it could not.
  Store(const StoreConfig& config, const std::string& name);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  bool open() const { return db_ != nullptr; }
  const std::string& file() const { return file_; }
  const std::string& error() const { return error_; }  // the last failure, if any

  // What the last run left: the messages in order, the seqs, the command ids
  // of each device (oldest first).
  std::vector<StoredRow> messages();
  // The seq to go on from: the last one stored, or, when the last run did
  // not end cleanly and the machine started again since (a power cut may
  // have taken writes that were published), the last one reserved.
  std::map<std::string, std::uint64_t> seqs();
  std::map<std::string, std::vector<std::string>> command_ids();

  // Into the open batch; false when the write failed (the batch is rolled
  // back: everything written since the last commit is gone).
  bool insert(const StoredRow& row, std::int64_t& id);
  bool erase(std::int64_t id);
  bool remember_command(const std::string& device, const std::string& id, std::size_t keep);
  // The Sparkplug node's queue, when the JSON topics go too: its readings
  // in the same transactions as the JSON ones (a reading is in both or in
  // neither), their seqs among the seqs of commit().
  bool insert_queued(const QueuedReading& reading);
  bool erase_queued(std::uint64_t id);
  std::vector<QueuedReading> queued();  // what the last run left, oldest first
  // Makes the batch visible, with the highest seq of each device in it and
  // the seq reserved up to (0: as it was).
  struct SeqMark {
    std::uint64_t seq = 0;
    std::uint64_t reserved = 0;
  };
  bool commit(const std::map<std::string, SeqMark>& seqs);
  bool commit() { return commit({}); }
  // Says that this run ended cleanly (its seqs are exact).
  void mark_clean();
  bool in_batch() const { return in_batch_; }
  // Brings what is committed to the disk (a checkpoint of the log).
  bool sync();

 private:
  bool begin();
  bool set(const std::string& key, const std::string& value);  // into the batch
  bool fail(const char* what);  // records the error, rolls the batch back; false
  bool exec(const char* sql);
  sqlite3_stmt* prepare(const char* sql);
  std::array<sqlite3_stmt*, 10> statements() const;
  bool step(sqlite3_stmt* statement);  // one that returns no rows

  std::string file_;
  bool after_power_cut_ = false;  // the last run may have lost writes
  std::string error_;
  sqlite3* db_ = nullptr;
  bool in_batch_ = false;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* erase_ = nullptr;
  sqlite3_stmt* seq_ = nullptr;
  sqlite3_stmt* command_ = nullptr;
  sqlite3_stmt* trim_commands_ = nullptr;
  sqlite3_stmt* meta_ = nullptr;
  sqlite3_stmt* insert_queued_ = nullptr;
  sqlite3_stmt* erase_queued_ = nullptr;
  // Prepared once: a transaction a reading, parsed each time, showed.
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
};

}  // namespace fieldlink::gateway
