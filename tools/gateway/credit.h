// How many readings may be on their way at once while the broker side
// drains: polled (from the request on) and not yet acknowledged by the
// broker. A device polls only when there is room, so that the readings wait
// in the broker's window, not in a queue in front of it. The room that the
// broker's acknowledgements free wakes the devices that wait, in the order
// they came: the broker side wakes one or two, and each device that got its
// room wakes the next ones, so that the thread that publishes spends little
// on waking the many that poll.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace fieldlink::gateway {

class CreditWaiter {
 public:
  // From the thread that freed the room: the waiter may try again.
  virtual void credit_free() = 0;

 protected:
  ~CreditWaiter() = default;

 private:
  friend class Credit;
  bool queued_ = false;  // guarded by the credit's lock
};

class Credit {
 public:
  // At most `most` readings on their way (0: no bound).
  void set_most(std::size_t most);

  // A poll starts: counted until release(). With `bounded` and no room,
  // nothing is counted, `waiter` is woken once when room comes, and false.
  bool take(CreditWaiter* waiter, bool bounded);
  // Queues `waiter` (as a poll without room would) when there is no room
  // now; false, and nothing queued, when there is.
  bool wait_if_full(CreditWaiter* waiter);
  // A reading of a poll that was not counted (a slow device's) is counted
  // from now on, until release().
  void add() { ++pending_; }
  // A poll that made no reading, or a reading that left the outbox (taken
  // for the broker, or dropped).
  void release();
  // The broker side: its messages sent and not yet acknowledged.
  void set_in_flight(std::size_t count);

  std::size_t used() const { return pending_ + in_flight_; }
  bool waited_for() const { return waiting_; }  // a poll waits for room
  // Told (under the credit's lock, so briefly) whenever a waiter queues:
  // the broker side, which may be letting its acknowledgements wait while
  // nobody needs the room they free. Set before the polls start.
  void on_waiting(std::function<void()> waiting) { on_waiting_ = std::move(waiting); }

 private:
  bool room(std::size_t most) const;
  void queue(CreditWaiter* waiter);   // with the lock held
  void wake(std::size_t most_woken);  // up to that many waiters, as the room allows

  std::atomic<std::size_t> most_{0};
  std::atomic<std::size_t> pending_{0};  // taken, not yet released
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<bool> waiting_{false};  // `waiters_` is not empty
  std::mutex mutex_;
  std::deque<CreditWaiter*> waiters_;
  std::function<void()> on_waiting_;
};

}  // namespace fieldlink::gateway
