// The readiness set where there is no epoll (Windows): the set is kept here
// and every wait hands all of it to net::wait(), which is simple and serves
// the few connections that such a device meets.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "net.h"

namespace fieldlink::testdevice::net {

struct Poller::State {
  std::vector<Watch> watches;
  std::vector<void*> keys;
  std::vector<Ready> ready;
};

Poller::Poller() : state_(new State) {}

Poller::~Poller() { delete state_; }

bool Poller::add(Handle socket, void* key, bool read, bool write) {
  if (state_->watches.size() >= max_waitable()) return false;
  state_->watches.push_back({socket, read, write});
  state_->keys.push_back(key);
  return true;
}

void Poller::change(Handle socket, void* key, bool read, bool write) {
  for (std::size_t i = 0; i < state_->watches.size(); ++i) {
    if (state_->watches[i].socket == socket) {
      state_->watches[i] = {socket, read, write};
      state_->keys[i] = key;
    }
  }
}

void Poller::remove(Handle socket) {
  for (std::size_t i = 0; i < state_->watches.size(); ++i) {
    if (state_->watches[i].socket == socket) {
      state_->watches.erase(state_->watches.begin() + static_cast<std::ptrdiff_t>(i));
      state_->keys.erase(state_->keys.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

int Poller::wait(Event* events, int capacity, int timeout_ms) {
  if (!net::wait(state_->watches, state_->ready, timeout_ms)) return -1;
  int n = 0;
  for (std::size_t i = 0; i < state_->watches.size() && n < capacity; ++i) {
    const Ready& r = state_->ready[i];
    if (r.readable || r.writable || r.failed) events[n++] = {state_->keys[i], r};
  }
  return n;
}

}  // namespace fieldlink::testdevice::net
