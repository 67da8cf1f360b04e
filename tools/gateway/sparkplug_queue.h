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

struct QueuedReading {
  std::uint64_t id = 0;  // the order the readings were made in, from 1
  std::string device;    // the device's name (its place in the configuration may change)
  ReadingEvent event;    // event.device is not stored
};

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
