// One worker of the TCP device: its loop, its listeners and its connections.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "tcp_server.h"

namespace fieldlink::testdevice::detail {
namespace {

constexpr std::size_t kMbapSize = 7;  // transaction id, protocol id, length, unit
constexpr std::size_t kMaxAdu = 260;
constexpr int kIdleWaitMs = 200;  // upper bound of one wait; wake-ups end it early
constexpr int kEventsPerWait = 256;

// What one connection may hold. While its replies not yet taken by the
// socket reach kOutboxLimit bytes, or kPlannedLimit replies wait for their
// time, or kInputLimit bytes wait to be cut into frames, no more is read
// from it. A connection whose outbox stays full for kStallLimit is reset.
constexpr std::size_t kOutboxLimit = 64 * 1024;
constexpr std::size_t kPlannedLimit = 256;
constexpr std::size_t kInputLimit = 4096;
constexpr auto kStallLimit = std::chrono::seconds(1);

// Connections taken per wake-up at most (the rest at the next, at once),
// and how long listening pauses when accepting fails for want of resources.
constexpr int kAcceptsPerWake = 1024;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

uint16_t word_at(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void frame_tcp(const Request& request, const uint8_t* pdu, std::size_t size, bool wrong_tid,
               Bytes& adu) {
  const uint16_t tid = static_cast<uint16_t>(request.transaction_id + (wrong_tid ? 1 : 0));
  const std::size_t length = size + 1;  // unit identifier and PDU
  adu.resize(kMbapSize + size);
  adu[0] = static_cast<uint8_t>(tid >> 8);
  adu[1] = static_cast<uint8_t>(tid & 0xFF);
  adu[2] = adu[3] = 0;  // protocol identifier: Modbus
  adu[4] = static_cast<uint8_t>(length >> 8);
  adu[5] = static_cast<uint8_t>(length & 0xFF);
  adu[6] = request.unit;
  std::copy_n(pdu, size, adu.begin() + kMbapSize);
}

}  // namespace

TcpWorker::TcpWorker(TcpServer& server, std::size_t /*index*/)
    : server_(server), mailbox_([this] { net::poke(wake_); }) {
  std::string error;
  wake_ = net::wake_socket(error);
  if (wake_ == net::kInvalid) throw std::runtime_error("testdevice: " + error);
  if (!poller_.add(wake_, &wake_key_, true, false)) {
    net::close_socket(wake_);
    throw std::runtime_error("testdevice: cannot watch the wake-up socket");
  }
  thread_ = std::thread([this] { loop(); });
  mailbox_.started(thread_.get_id());
}

TcpWorker::~TcpWorker() {
  stop();
  net::close_socket(wake_);
  net::close_spare(spare_);
}

void TcpWorker::stop() {
  if (std::this_thread::get_id() == thread_.get_id()) {
    stopping_ = true;  // the policy asked; the thread ends after this request
    return;
  }
  stopping_ = true;
  net::poke(wake_);
  if (thread_.joinable()) thread_.join();
}

bool TcpWorker::listen(ServedDevice& device, net::Handle listener) {
  if (!poller_.add(listener, &device, true, false)) return false;
  device.owner = this;
  device.listener = listener;
  device.paused_until.reset();
  if (spare_ == net::kInvalid) spare_ = net::spare_descriptor();
  return true;
}

void TcpWorker::unlisten(ServedDevice& device) {
  if (device.listener == net::kInvalid) return;
  if (!device.paused_until) poller_.remove(device.listener);
  std::erase(paused_, &device);
  net::close_socket(device.listener);
  device.listener = net::kInvalid;
  device.paused_until.reset();
}

void TcpWorker::adopt(ServedDevice& device, net::Handle socket, int number) {
  auto c = std::make_unique<Connection>(device, number, socket);
  c->reads = true;
  if (!poller_.add(socket, c.get(), true, false)) {
    net::close_socket(socket);
    --device.open;
    return;
  }
  connections_.push_back(std::move(c));
}

void TcpWorker::drop_all(const ServedDevice& device, bool reset) {
  for (auto& c : connections_) {
    if (&c->device == &device) close(*c, reset ? Pending::Then::reset : Pending::Then::close);
  }
  // Freed at the end of the loop's round: an event of this round may still
  // point at one of them.
}

std::size_t TcpWorker::connection_limit(const ServedDevice& device) const {
  // Each worker watches its wake-up socket, the listener's its listener.
  const std::size_t platform = net::max_waitable() - 2;
  const std::size_t asked = device.max_connections;
  return asked == 0 ? platform : std::min(asked, platform);
}

bool TcpWorker::takes_input(const Connection& c) {
  return !c.closed && !c.closing && unsent(c) < kOutboxLimit && c.planned.size() < kPlannedLimit;
}

bool TcpWorker::frame_waiting(const Connection& c) {
  if (!takes_input(c) || c.input.size() < kMbapSize) return false;
  const std::size_t length = word_at(&c.input[4]);
  // A length that no Modbus frame has is for cut_frames() to see at once.
  return length < 2 || kMbapSize - 1 + length > kMaxAdu || c.input.size() >= kMbapSize - 1 + length;
}

int TcpWorker::timeout_ms(Clock::time_point now) {
  std::optional<Clock::time_point> next;  // the earliest time something is due
  const auto due_at = [&](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
  for (const Connection* c : timed_) {
    if (frame_waiting(*c)) due_at(now);
    if (!c->planned.empty()) due_at(c->planned.front().due);
    if (c->outbox_full_at) due_at(*c->outbox_full_at + kStallLimit);
  }
  for (const ServedDevice* d : paused_) due_at(*d->paused_until);
  if (next && *next <= now) return 0;
  return wait_ms(next, kIdleWaitMs);
}

void TcpWorker::loop() {
  net::Poller::Event events[kEventsPerWait];
  std::vector<Connection*> due;
  while (!stopping_) {
    mailbox_.deliver();
    const int n = poller_.wait(events, kEventsPerWait, timeout_ms(Clock::now()));
    if (n < 0) {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(10));  // keep a failing wait from spinning
      continue;
    }
    for (int i = 0; i < n; ++i) {
      auto* watched = static_cast<Watched*>(events[i].key);
      const net::Ready& ready = events[i].ready;
      switch (watched->kind) {
        case Watched::Kind::wake:
          net::drain(wake_);
          break;
        case Watched::Kind::listener: {
          auto& device = *static_cast<ServedDevice*>(watched);
          if (device.listener != net::kInvalid && !device.paused_until) accept_pending(device);
          break;
        }
        case Watched::Kind::connection: {
          auto& c = *static_cast<Connection*>(watched);
          if (c.closed) break;
          if (ready.failed) {
            close(c, Pending::Then::close);
            break;
          }
          if (ready.readable) read_from(c);
          service(c);
          break;
        }
      }
      mailbox_.deliver();  // a go_away() asked for by the policy takes effect now
    }

    // Replies whose time has come, outboxes that stayed full, listeners to
    // take up again.
    const Clock::time_point now = Clock::now();
    due.clear();
    for (Connection* c : timed_) {
      if (frame_waiting(*c) || (!c->planned.empty() && c->planned.front().due <= now) ||
          (c->outbox_full_at && now - *c->outbox_full_at >= kStallLimit))
        due.push_back(c);
    }
    for (Connection* c : due) service(*c);
    std::erase_if(paused_, [&](ServedDevice* d) {
      if (*d->paused_until > now) return false;
      d->paused_until.reset();
      poller_.add(d->listener, d, true, false);
      return true;
    });
    reap();
  }
  for (auto& c : connections_) close(*c, Pending::Then::close);
  reap();
  mailbox_.finished();
}

// Takes every pending connection and hands each to a worker; beyond the
// limit, or when descriptors run out, each is closed at once.
void TcpWorker::accept_pending(ServedDevice& device) {
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    net::Handle s = net::kInvalid;
    const net::Accepted result = net::accept_connection(device.listener, s);
    if (result == net::Accepted::none_pending) return;
    if (result == net::Accepted::one) {
      const std::size_t limit = connection_limit(device);
      if (static_cast<std::size_t>(device.open.load()) >= limit) {
        net::close_socket(s);
        refusing(device, "the limit of " + std::to_string(limit) + " connections is reached");
        continue;
      }
      accepting_again(device);
      const int number = ++device.accepted;
      ++device.open;
      TcpWorker& taker = server_.next_for_connection();
      if (&taker == this) {
        adopt(device, s, number);
      } else {
        taker.mailbox().post([&taker, &device, s, number] { taker.adopt(device, s, number); });
      }
      continue;
    }
    if (result == net::Accepted::out_of_descriptors) {
      refusing(device, "out of file descriptors");
      if (net::refuse_pending(device.listener, spare_)) continue;
    } else {
      refusing(device, "accepting failed");
    }
    // Nothing to accept with: listen again after a pause rather than be
    // woken at once by the same pending connection.
    pause_listening(device);
    return;
  }
}

void TcpWorker::pause_listening(ServedDevice& device) {
  poller_.remove(device.listener);
  device.paused_until = Clock::now() + kAcceptPause;
  paused_.push_back(&device);
}

void TcpWorker::refusing(ServedDevice& device, const std::string& why) {
  ++device.refused;
  if (device.refusing) return;
  device.refusing = true;
  device.core.notice(why + ": refusing new connections");
}

void TcpWorker::accepting_again(ServedDevice& device) {
  if (!device.refusing) return;
  device.core.notice("accepting connections again (" + std::to_string(device.refused) +
                     " refused)");
  device.refusing = false;
  device.refused = 0;
}

void TcpWorker::read_from(Connection& c) {
  if (c.closed) return;
  uint8_t buffer[kInputLimit];
  const long n = net::receive(c.socket, buffer, sizeof buffer);
  if (n == net::kWouldBlock) return;
  if (n <= 0) {
    close(c, Pending::Then::close);
    return;
  }
  c.input.insert(c.input.end(), buffer, buffer + n);
}

// Serves what can be served now, sends what is due and watches the
// connection for what it waits for.
void TcpWorker::service(Connection& c) {
  pump(c);
  // Frames that have arrived, as long as the socket takes their replies: a
  // few rounds here, the rest at the next turn of the loop.
  for (int round = 0; round < 4 && frame_waiting(c); ++round) {
    cut_frames(c);
    pump(c);
  }
  if (c.closed) return;
  const bool reads = takes_input(c) && c.input.size() < kInputLimit;
  const bool writes = unsent(c) > 0;
  if (reads != c.reads || writes != c.writes) {
    poller_.change(c.socket, &c, reads, writes);
    c.reads = reads;
    c.writes = writes;
  }
  const bool timed = !c.planned.empty() || c.outbox_full_at.has_value() || frame_waiting(c);
  if (timed && !c.timed) timed_.push_back(&c);
  if (!timed && c.timed) std::erase(timed_, &c);
  c.timed = timed;
}

// Serves the whole frames received, as long as the connection's queues
// have room.
void TcpWorker::cut_frames(Connection& c) {
  std::size_t used = 0;
  while (takes_input(c) && c.input.size() - used >= kMbapSize) {
    const uint8_t* head = c.input.data() + used;
    const std::size_t length = word_at(head + 4);  // unit identifier + PDU
    if (length < 2 || kMbapSize - 1 + length > kMaxAdu) {
      close(c, Pending::Then::close);  // not Modbus TCP: a device hangs up
      return;
    }
    const std::size_t size = kMbapSize - 1 + length;
    if (c.input.size() - used < size) break;
    used += size;
    if (word_at(head + 2) != 0) continue;  // another protocol than Modbus: not for us

    Request& request = c.request;
    request.connection = c.number;
    request.transaction_id = word_at(head);
    request.unit = head[6];
    request.function = 0;
    request.adu.assign(head, head + size);
    request.at = Clock::now();
    parse_pdu(request.adu.data() + kMbapSize, size - kMbapSize, request);

    Core& core = c.device.core;
    core.record(request);
    const Clock::time_point queue_end =
        c.planned.empty() ? Clock::time_point{} : c.planned.back().due;
    if (!core.serve(request, frame_tcp, queue_end, c.reply)) continue;
    if (c.planned.empty() && c.reply.due <= request.at) {
      // Due now, nothing before it: straight to the outbox.
      c.outbox.insert(c.outbox.end(), c.reply.bytes.begin(), c.reply.bytes.end());
      if (c.reply.then != Pending::Then::keep) c.closing = c.reply.then;
    } else {
      c.planned.push_back(c.reply);
    }
  }
  c.input.erase(c.input.begin(), c.input.begin() + static_cast<std::ptrdiff_t>(used));
}

// Moves the replies that are due to the outbox and gives the socket what it
// takes of it.
void TcpWorker::pump(Connection& c) {
  if (c.closed) return;
  const Clock::time_point now = Clock::now();
  while (!c.closing && !c.planned.empty() && c.planned.front().due <= now) {
    Pending& p = c.planned.front();
    c.outbox.insert(c.outbox.end(), p.bytes.begin(), p.bytes.end());
    if (p.then != Pending::Then::keep) c.closing = p.then;
    c.planned.pop_front();
  }
  if (unsent(c) > 0) {
    const long n = net::send_some(c.socket, c.outbox.data() + c.outbox_sent, unsent(c));
    if (n < 0) {
      close(c, Pending::Then::close);
      return;
    }
    c.outbox_sent += static_cast<std::size_t>(n);
    if (c.outbox_sent == c.outbox.size()) {
      c.outbox.clear();
      c.outbox_sent = 0;
    } else if (c.outbox_sent >= c.outbox.size() / 2) {
      c.outbox.erase(c.outbox.begin(),
                     c.outbox.begin() + static_cast<std::ptrdiff_t>(c.outbox_sent));
      c.outbox_sent = 0;
    }
  }
  if (unsent(c) == 0 && c.closing) {
    close(c, *c.closing);
    return;
  }
  if (unsent(c) < kOutboxLimit) {
    c.outbox_full_at.reset();
  } else if (!c.outbox_full_at) {
    c.outbox_full_at = now;
  } else if (now - *c.outbox_full_at >= kStallLimit) {
    c.device.core.notice("connection #" + std::to_string(c.number) +
                         " reset: it does not read its replies");
    close(c, Pending::Then::reset);
  }
}

void TcpWorker::close(Connection& c, Pending::Then how) {
  if (c.closed) return;
  poller_.remove(c.socket);
  if (how == Pending::Then::reset) {
    net::reset_socket(c.socket);
  } else {
    net::close_socket(c.socket);
  }
  c.closed = true;
  has_closed_ = true;
  --c.device.open;
  if (c.timed) std::erase(timed_, &c);
  c.timed = false;
}

// Frees the closed connections; none of them is referred to any more.
void TcpWorker::reap() {
  if (!has_closed_) return;
  std::erase_if(connections_, [](const std::unique_ptr<Connection>& c) { return c->closed; });
  has_closed_ = false;
}

// --- TcpServer ---------------------------------------------------------------

TcpServer::TcpServer(unsigned threads) {
#ifdef _WIN32
  threads = 1;  // the simple path: one thread over select()
#endif
  for (unsigned i = 0; i < std::max(threads, 1u); ++i)
    workers_.push_back(std::make_unique<TcpWorker>(*this, i));
}

TcpServer::~TcpServer() {
  for (auto& w : workers_) w->stop();
}

TcpWorker& TcpServer::next_for_connection() {
  return *workers_[next_connection_.fetch_add(1, std::memory_order_relaxed) % workers_.size()];
}

TcpWorker& TcpServer::next_for_listener() {
  return *workers_[next_listener_.fetch_add(1, std::memory_order_relaxed) % workers_.size()];
}

bool TcpServer::on_worker_thread() {
  return std::any_of(workers_.begin(), workers_.end(),
                     [](const auto& w) { return w->mailbox().on_own_thread(); });
}

}  // namespace fieldlink::testdevice::detail
