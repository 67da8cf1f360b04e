// The Sparkplug node's readings on disk until the broker is known to hold
// them, in the order they were made, and the last `seq` of each device.
// A SQLite database of its own beside the gateway's store (SQLite lets one
// writer at a time into a database: the two writers never wait for each
// other), in WAL mode: a crash of the process leaves it consistent. Not
// thread-safe: the node's writer thread uses it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "reading_event.h"
#include "store.h"

struct sqlite3;
struct sqlite3_stmt;

namespace fieldlink::gateway {

// The columns of a queued reading, alike in the queue's own database and
// in the store's (with the JSON topics too): bound as parameters 1 to 8 of
// an INSERT, read from a SELECT of them (false: a kind this build does not
// know). A command's result is a row of a kind of its own, its JSON in
// `result` (NULL for a reading).
constexpr const char* kQueuedColumns = "id, device, kind, word, state, time_us, seq, result";
constexpr const char* kQueuedValues = "(?, ?, ?, ?, ?, ?, ?, ?)";
void bind_queued(sqlite3_stmt* statement, const QueuedReading& reading);
bool queued_at(sqlite3_stmt* statement, QueuedReading& reading);
// Gives a table of queued readings made before results were queued its
// `result` column; false (with `error`) when it could not.
bool add_result_column(sqlite3* db, const char* table, std::string& error);

class SparkplugQueue {
 public:
  // Opens (or makes) DIRECTORY/NAME.sqlite; error() says why when it could not.
  SparkplugQueue(const StoreConfig& config, const std::string& name);
  ~SparkplugQueue();
  SparkplugQueue(const SparkplugQueue&) = delete;
  SparkplugQueue& operator=(const SparkplugQueue&) = delete;

  bool open() const { return db_ != nullptr; }
  const std::string& error() const { return error_; }

  // What the last run left, oldest first, and the last seq of each device.
  std::vector<QueuedReading> readings();
  std::map<std::string, std::uint64_t> seqs();

  // One transaction: the readings added, those removed (the broker has
  // them, or they were dropped), the seqs of the added. False when it
  // failed (nothing of it is written).
  bool write(const std::vector<QueuedReading>& added, const std::vector<std::uint64_t>& removed);
  bool sync();  // what is committed, onto the disk

 private:
  bool fail(const char* what);
  sqlite3_stmt* prepare(const char* sql);

  std::string error_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* erase_ = nullptr;
  sqlite3_stmt* seq_ = nullptr;
};

}  // namespace fieldlink::gateway
