// The transports behind Device: the interface they implement, and the
// mailbox through which other threads hand work to the device's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core.h"
#include "fieldlink/testdevice.h"

namespace fieldlink::testdevice {

class Device::Backend {
 public:
  virtual ~Backend() = default;

  detail::Core core;

  virtual uint16_t port() const { return 0; }
  virtual std::string pty_path() const { return {}; }
  virtual int connections_accepted() const { return 0; }
  virtual int open_connections() const { return 0; }
  virtual void set_max_connections(std::size_t) {}
  virtual void go_away() = 0;
  virtual void come_back() = 0;
  virtual void close_pty_master() {}
  virtual void stop() = 0;
};

namespace detail {

std::unique_ptr<Device::Backend> make_tcp_backend(const std::string& address, uint16_t port,
                                                  unsigned threads);
std::vector<std::unique_ptr<Device::Backend>> make_tcp_backends(const std::string& address,
                                                                uint16_t first_port,
                                                                std::size_t count,
                                                                unsigned threads);
std::unique_ptr<Device::Backend> make_rtu_backend();  // throws where there is no pty
std::unique_ptr<Device::Backend> make_serial_backend(const SerialSettings& settings);  // likewise
bool rtu_backend_supported();

// Jobs for the device's thread, so that only that thread touches its
// sockets and descriptors.
class Mailbox {
 public:
  explicit Mailbox(std::function<void()> wake) : wake_(std::move(wake)) {}

  // Whoever starts the device's thread calls started() with its id before
  // the device can be reached by anyone else, so that no job runs beside
  // the thread's first steps; the thread calls finished() last.
  void started(std::thread::id owner);
  void finished();

  // Runs `job` on the device's thread and waits until it has run. Called on
  // the device's thread itself (from the policy), it queues the job and
  // returns at once. Once the thread has finished, the job runs right here.
  void run(std::function<void()> job);
  // Queues `job` for the device's thread and returns at once (once the
  // thread has finished, the job runs right here).
  void post(std::function<void()> job);
  // Whether the caller is the device's thread.
  bool on_own_thread();

  // On the device's thread: runs the jobs waiting.
  void deliver();

 private:
  // Queues `job` and gives its ticket; once the thread has finished, runs
  // it right here (the lock let go) and gives nothing.
  std::optional<std::uint64_t> enqueue(std::function<void()>& job,
                                       std::unique_lock<std::mutex>& lock);
  // Runs the queued jobs in order, the lock held between them.
  void run_queued(std::unique_lock<std::mutex>& lock);

  std::function<void()> wake_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> jobs_;
  std::uint64_t queued_ = 0;
  std::uint64_t done_ = 0;
  std::atomic<bool> waiting_{false};  // jobs are queued: deliver() has work
  bool running_ = false;
  std::thread::id owner_;
};

}  // namespace detail
}  // namespace fieldlink::testdevice
