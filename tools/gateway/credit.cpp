#include "credit.h"

#include <array>

namespace fieldlink::gateway {
namespace {

// How many waiters one freeing of room wakes at most: the broker side's
// acknowledgements, and each device that got its room (which passes the
// rest on). One that finds the room taken meanwhile queues again.
constexpr std::size_t kWokenAtOnce = 1;

}  // namespace

void Credit::set_most(std::size_t most) {
  most_ = most;
  wake(kWokenAtOnce);
}

bool Credit::room(std::size_t most) const { return pending_ + in_flight_ < most; }

void Credit::queue(CreditWaiter* waiter) {
  if (waiter->queued_) return;
  waiter->queued_ = true;
  waiters_.push_back(waiter);
  if (on_waiting_) on_waiting_();
}

// `waiting_` is set before the room is read, and a release lowers the
// count before it reads `waiting_`: either this poll sees the room that was
// freed, or the one that freed it sees a waiter and wakes it (under the
// lock that queues it).
bool Credit::take(CreditWaiter* waiter, bool bounded) {
  const auto most = most_.load();
  if (!bounded || most == 0) {
    ++pending_;
    return true;
  }
  // Nobody waits and there is room: no lock (a few polls racing here may
  // go a little over, for an instant).
  if (!waiting_ && room(most)) {
    ++pending_;
    return true;
  }
  {
    const std::lock_guard lock(mutex_);
    waiting_ = true;
    if (!room(most)) {
      queue(waiter);
      return false;
    }
    ++pending_;
    waiting_ = !waiters_.empty();
  }
  wake(kWokenAtOnce);  // the room left goes on to the next one
  return true;
}

bool Credit::wait_if_full(CreditWaiter* waiter) {
  const auto most = most_.load();
  if (most == 0) return false;
  const std::lock_guard lock(mutex_);
  waiting_ = true;
  if (room(most)) {
    waiting_ = !waiters_.empty();
    return false;
  }
  queue(waiter);
  return true;
}

void Credit::release() {
  auto count = pending_.load();
  while (count > 0 && !pending_.compare_exchange_weak(count, count - 1)) {
  }
  wake(kWokenAtOnce);
}

void Credit::set_in_flight(std::size_t count) {
  const auto before = in_flight_.exchange(count);
  if (count < before) wake(kWokenAtOnce);
}

void Credit::wake(std::size_t most_woken) {
  if (!waiting_) return;
  std::array<CreditWaiter*, kWokenAtOnce> woken{};
  std::size_t count = 0;
  {
    const std::lock_guard lock(mutex_);
    const auto most = most_.load();
    while (count < most_woken && count < woken.size() && !waiters_.empty() &&
           (most == 0 || room(most))) {
      auto* waiter = waiters_.front();
      waiters_.pop_front();
      waiter->queued_ = false;
      woken[count++] = waiter;
    }
    waiting_ = !waiters_.empty();
  }
  for (std::size_t i = 0; i < count; ++i) woken[i]->credit_free();
}

}  // namespace fieldlink::gateway
