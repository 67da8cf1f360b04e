// The readiness set over epoll (Linux): a wait's cost grows with the
// sockets that are ready, not with those that are watched.
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "net.h"

namespace fieldlink::testdevice::net {

// Registers sockets with one epoll instance and turns what a wait reports into Event entries. The
// caller's key travels in data.ptr and comes back with the event, so no table of sockets is kept
// here. The epoll descriptor and the buffer that epoll_wait fills live in this state, from
// construction to destruction.
struct Poller::State {
  int epoll = -1;
  epoll_event events[256];
};

namespace {

epoll_event interest(void* key, bool read, bool write) {
  epoll_event e{};
  e.events = (read ? EPOLLIN : 0u) | (write ? EPOLLOUT : 0u);
  e.data.ptr = key;
  return e;
}

}  // namespace

Poller::Poller() : state_(new State) {
  state_->epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (state_->epoll < 0) {
    // The text is taken before delete can change errno. A throwing constructor gets no destructor
    // call, so the state is freed here.
    const std::string why = std::strerror(errno);
    delete state_;
    throw std::runtime_error("testdevice: epoll_create1: " + why);
  }
}

Poller::~Poller() {
  ::close(state_->epoll);
  delete state_;
}

bool Poller::add(Handle socket, void* key, bool read, bool write) {
  epoll_event e = interest(key, read, write);
  return ::epoll_ctl(state_->epoll, EPOLL_CTL_ADD, static_cast<int>(socket), &e) == 0;
}

void Poller::change(Handle socket, void* key, bool read, bool write) {
  epoll_event e = interest(key, read, write);
  ::epoll_ctl(state_->epoll, EPOLL_CTL_MOD, static_cast<int>(socket), &e);
}

void Poller::remove(Handle socket) {
  ::epoll_ctl(state_->epoll, EPOLL_CTL_DEL, static_cast<int>(socket), nullptr);
}

int Poller::wait(Event* events, int capacity, int timeout_ms) {
  constexpr int kMax = static_cast<int>(sizeof(State::events) / sizeof(epoll_event));
  const int n =
      ::epoll_wait(state_->epoll, state_->events, capacity < kMax ? capacity : kMax, timeout_ms);
  // A signal counts as a wait with nothing ready.
  if (n < 0) return errno == EINTR ? 0 : -1;
  for (int i = 0; i < n; ++i) {
    const uint32_t r = state_->events[i].events;
    events[i].key = state_->events[i].data.ptr;
    // epoll reports EPOLLERR and EPOLLHUP even when neither read nor write was asked for.
    events[i].ready = {(r & EPOLLIN) != 0, (r & EPOLLOUT) != 0, (r & (EPOLLERR | EPOLLHUP)) != 0};
  }
  return n;
}

}  // namespace fieldlink::testdevice::net
