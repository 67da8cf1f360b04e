#include "peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace fieldlink::fuzz {
namespace {

// Between two writes of one answer, so that the host sees them apart.
constexpr useconds_t kPieceGap = 100;
// How often a paced peer looks whether the host has read what it wrote.
constexpr useconds_t kPaceLook = 20;

}  // namespace

void Peer::record_received(std::span<const std::uint8_t> frame, int op, int connection) {
  if (received_count_ == received_.size()) received_.emplace_back();
  Received& r = received_[received_count_++];
  r.frame.assign(frame.begin(), frame.end());
  r.op = op;
  r.connection = connection;
}

int Peer::add_stream() {
  if (stream_count_ == streams_.size()) streams_.emplace_back();
  streams_[stream_count_].clear();
  return static_cast<int>(stream_count_++);
}

Peer& new_socket_peer(Transport transport, Reader script) {
  static std::unique_ptr<SocketPeer> peer;
  peer.reset();
  peer = std::make_unique<SocketPeer>(transport, script);
  return *peer;
}

SocketPeer::SocketPeer(Transport transport, Reader script, bool hangs_up)
    : transport_(transport), script_(transport, script), hangs_up_(hangs_up) {
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
  thread_ = std::thread([this] { run(); });
}

SocketPeer::~SocketPeer() {
  finish();
  close(wake_[0]);
  close(wake_[1]);
}

void SocketPeer::attach(int fd) {
  std::lock_guard lock(mutex_);
  attached_.push_back(fd);
  [[maybe_unused]] const auto n = write(wake_[1], "a", 1);
}

void SocketPeer::set_op(int op) {
  std::lock_guard lock(mutex_);
  op_ = op;
}

void SocketPeer::settle() {
  settling_ = true;
  {
    std::unique_lock lock(mutex_);
    settle_wanted_ = true;
    [[maybe_unused]] const auto n = write(wake_[1], "s", 1);
    settled_.wait(lock, [this] { return !settle_wanted_; });
  }
  settling_ = false;
}

void SocketPeer::wait_until_taken(const Connection& c) const {
  if (!taken_) {
    usleep(kPieceGap);
    return;
  }
  while (!settling_ && !taken_(c.fd, c.written, Clock::now() - c.last_write)) usleep(kPaceLook);
}

void SocketPeer::finish() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    [[maybe_unused]] const auto n = write(wake_[1], "f", 1);
  }
  thread_.join();
}

void SocketPeer::run() {
  for (;;) {
    bool settle = false;
    bool stop = false;
    {
      std::lock_guard lock(mutex_);
      for (int fd : attached_) connections_.push_back({fd, add_stream(), {}});
      attached_.clear();
      settle = settle_wanted_;
      stop = stopping_;
    }
    if (stop && connections_.empty()) return;
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
    for (const auto& c : connections_) fds.push_back({c.fd, POLLIN, 0});
    // Settling looks without waiting; at the end the host has closed its
    // ends, so every connection reports its end at once.
    const int rc = poll(fds.data(), fds.size(), settle ? 0 : stop ? 2000 : -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0 && stop) {
      std::fprintf(stderr, "broken promise: a connection is still open after the handle is gone\n");
      std::abort();
    }
    if (rc == 0 && settle) {
      std::lock_guard lock(mutex_);
      settle_wanted_ = false;
      settled_.notify_all();
      continue;
    }
    if (fds[0].revents & POLLIN) {
      char sink[64];
      while (read(wake_[0], sink, sizeof sink) > 0) {
      }
    }
    for (std::size_t i = fds.size() - 1; i >= 1; --i) {
      if (fds[i].revents == 0) continue;
      Connection& c = connections_[i - 1];
      if (!read_from(c)) {
        close_connection(c);
        connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i - 1));
      }
    }
  }
}

bool SocketPeer::read_from(Connection& c) {
  std::uint8_t buffer[512];
  for (;;) {
    const ssize_t n = read(c.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) return false;  // closed (a pseudo-terminal says EIO)
    c.input.insert(c.input.end(), buffer, buffer + n);
  }
  while (const std::size_t size = request_size(transport_, c.input)) {
    const Bytes request(c.input.begin(), c.input.begin() + static_cast<std::ptrdiff_t>(size));
    c.input.erase(c.input.begin(), c.input.begin() + static_cast<std::ptrdiff_t>(size));
    answer(c, request);
    if (c.fd < 0) return false;
  }
  return true;
}

void SocketPeer::close_connection(Connection& c) {
  if (c.fd >= 0) close(c.fd);
  c.fd = -1;
}

void SocketPeer::answer(Connection& c, const Bytes& request) {
  {
    std::lock_guard lock(mutex_);
    record_received(request, op_, c.index);
  }
  Answer& a = answer_;
  script_.answer(script_.step(), request, a);
  const Bytes& out = a.out;
  {
    std::lock_guard lock(mutex_);
    Bytes& s = stream(c.index);
    s.insert(s.end(), out.begin(), out.end());
  }
  std::size_t from = 0;
  for (const std::size_t to : a.cuts) {
    if (to <= from || to > out.size()) continue;
    if (from > 0) wait_until_taken(c);
    // A host that has gone away fails the write; what it would have seen
    // does not matter then.
    if (transport_ == Transport::tcp) [[maybe_unused]]
      const auto n = send(c.fd, out.data() + from, to - from, MSG_NOSIGNAL);
    else [[maybe_unused]]
      const auto n = write(c.fd, out.data() + from, to - from);
    c.written += to - from;
    c.last_write = Clock::now();
    from = to;
  }
  if (a.close_after && hangs_up_) {
    if (taken_ && from > 0) wait_until_taken(c);
    if (hung_up_) hung_up_();  // before the host can find the line gone
    close_connection(c);
  }
}

}  // namespace fieldlink::fuzz
