/*
 * Connects the public Device to its transport and lets other threads pass work to the thread that
 * runs it. Device forwards register, policy and log calls straight to the backend's Core, and
 * connection and lifetime calls to the backend itself. Mailbox queues jobs under a mutex, wakes
 * the owning thread and counts completed jobs so that run() knows when its own is done. The policy
 * helpers and the table of fault names stand apart from both.
 */
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "backend.h"
#include "fieldlink/testdevice.h"

namespace fieldlink::testdevice {

// --- Mailbox ---------------------------------------------------------------

namespace detail {

void Mailbox::started(std::thread::id owner) {
  std::lock_guard lock(mutex_);
  running_ = true;
  owner_ = owner;
}

void Mailbox::finished() {
  std::unique_lock lock(mutex_);
  // Cleared before the drain so that no new job joins the queue. Jobs already there still run,
  // which releases callers blocked in run().
  running_ = false;
  run_queued(lock);
}

std::optional<std::uint64_t> Mailbox::enqueue(std::function<void()>& job,
                                              std::unique_lock<std::mutex>& lock) {
  if (!running_) {
    // Let go first so that the job may itself call run() or post(). The caller gets the lock back
    // released.
    lock.unlock();
    job();
    return std::nullopt;
  }
  jobs_.push_back(std::move(job));
  waiting_ = true;
  // Tickets start at 1 and jobs run in queue order, so job 3 has run once done_ reaches 3.
  return ++queued_;
}

void Mailbox::run(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  const auto ticket = enqueue(job, lock);
  // Waiting on the device's own thread would block the one thread that can run the job.
  if (!ticket || std::this_thread::get_id() == owner_) return;
  lock.unlock();
  wake_();
  lock.lock();
  // The job may have finished before the lock was retaken; the predicate is checked first, so that
  // case returns without waiting.
  done_cv_.wait(lock, [&] { return done_ >= *ticket; });
}

void Mailbox::post(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (!enqueue(job, lock)) return;
  // owner_ is guarded by the mutex, so it is compared before unlocking. A job posted from the
  // device's own thread needs no wake: it stays queued until that thread next calls deliver() or
  // finished().
  const bool own = std::this_thread::get_id() == owner_;
  lock.unlock();
  if (!own) wake_();
}

bool Mailbox::on_own_thread() {
  std::lock_guard lock(mutex_);
  return running_ && std::this_thread::get_id() == owner_;
}

void Mailbox::deliver() {
  if (!waiting_) return;  // the usual case: no lock taken
  std::unique_lock lock(mutex_);
  run_queued(lock);
}

void Mailbox::run_queued(std::unique_lock<std::mutex>& lock) {
  while (!jobs_.empty()) {
    // Taken off the queue before unlocking, because the job or another thread may add to jobs_
    // meanwhile. Jobs added that way run in this same loop.
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
    ++done_;
  }
  // The lock is held and the queue empty here, so no job can be queued unnoticed. Callers of run()
  // are notified once, after the whole batch.
  waiting_ = false;
  done_cv_.notify_all();
}

}  // namespace detail

// --- Policies ----------------------------------------------------------------

Policy always(Action action) {
  return [action](const Request&) { return action; };
}

Policy on_requests(std::vector<int> which, Action action) {
  // Held by shared_ptr so that copies of the returned policy go on with one count instead of each
  // starting over.
  auto seen = std::make_shared<int>(0);
  return [which = std::move(which), action, seen](const Request&) {
    // Counts from 1: with `which` as {2, 4}, the second and fourth requests get `action` and the
    // others a default Action.
    const int number = ++*seen;
    for (int n : which) {
      if (n == number) return action;
    }
    return Action{};
  };
}

namespace {

// Indexed by Fault.
constexpr std::array<const char*, 13> kFaultNames = {
    "none",      "delay",   "silence",  "exception", "drop",      "reset",     "garbage",
    "wrong_tid", "partial", "bad_echo", "bad_count", "duplicate", "wrong_unit"};
// Checks only the number of names and needs wrong_unit to stay the last fault; the order must be
// matched to the enum by hand.
static_assert(kFaultNames.size() == static_cast<std::size_t>(Fault::wrong_unit) + 1,
              "a name for every fault");

}  // namespace

const char* to_string(Fault fault) {
  const auto i = static_cast<std::size_t>(fault);
  // A value outside the enum gives "?" instead of reading past the table.
  return i < kFaultNames.size() ? kFaultNames[i] : "?";
}

bool parse_fault(const std::string& name, Fault& fault) {
  for (std::size_t i = 0; i < kFaultNames.size(); ++i) {
    if (name == kFaultNames[i]) {
      fault = static_cast<Fault>(i);
      return true;
    }
  }
  // An unknown name leaves `fault` untouched. The comparison is exact, including case.
  return false;
}

const std::vector<std::string>& fault_names() {
  static const std::vector<std::string> names(kFaultNames.begin(), kFaultNames.end());
  return names;
}

// --- Device ------------------------------------------------------------------

Device::Device(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}

// Stops the backend before backend_ is destroyed. As stop() may have been called already, a
// backend must accept a second call.
Device::~Device() { stop(); }

std::unique_ptr<Device> Device::tcp(const std::string& address, uint16_t port, unsigned threads) {
  return std::unique_ptr<Device>(new Device(detail::make_tcp_backend(address, port, threads)));
}

std::vector<std::unique_ptr<Device>> Device::tcp_many(const std::string& address,
                                                      uint16_t first_port, std::size_t count,
                                                      unsigned threads) {
  std::vector<std::unique_ptr<Device>> devices;
  devices.reserve(count);
  // Each Device takes over one backend, in the order the backends were made.
  for (auto& backend : detail::make_tcp_backends(address, first_port, count, threads))
    devices.push_back(std::unique_ptr<Device>(new Device(std::move(backend))));
  return devices;
}

std::unique_ptr<Device> Device::rtu_pty() {
  return std::unique_ptr<Device>(new Device(detail::make_rtu_backend()));
}

std::unique_ptr<Device> Device::rtu_serial(const SerialSettings& settings) {
  return std::unique_ptr<Device>(new Device(detail::make_serial_backend(settings)));
}

bool Device::rtu_supported() { return detail::rtu_backend_supported(); }

// A transport without a port or a pty keeps the base class's answer, 0 or an empty path.
uint16_t Device::port() const { return backend_->port(); }
std::string Device::pty_path() const { return backend_->pty_path(); }

void Device::set_register(uint16_t address, uint16_t value) {
  backend_->core.set_register(address, value);
}
uint16_t Device::get_register(uint16_t address) const {
  return backend_->core.get_register(address);
}
void Device::set_policy(Policy policy) { backend_->core.set_policy(std::move(policy)); }
void Device::set_model(std::shared_ptr<Model> model) { backend_->core.set_model(std::move(model)); }
void Device::set_monitor(Monitor monitor) { backend_->core.set_monitor(std::move(monitor)); }

std::vector<Request> Device::requests() const { return backend_->core.requests(); }
void Device::clear_requests() { backend_->core.clear_requests(); }
bool Device::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  return backend_->core.wait_for_requests(n, timeout);
}

void Device::set_request_limit(std::size_t limit) { backend_->core.set_request_limit(limit); }
// Has no effect on a backend that does not override it.
void Device::set_max_connections(std::size_t limit) { backend_->set_max_connections(limit); }
void Device::set_notice_sink(NoticeSink sink) { backend_->core.set_notice_sink(std::move(sink)); }

int Device::connections_accepted() const { return backend_->connections_accepted(); }
int Device::open_connections() const { return backend_->open_connections(); }

void Device::go_away() { backend_->go_away(); }
void Device::come_back() { backend_->come_back(); }
void Device::close_pty_master() { backend_->close_pty_master(); }
void Device::stop() { backend_->stop(); }

}  // namespace fieldlink::testdevice
