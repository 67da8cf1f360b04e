// Modbus TCP: one thread waits on the listening socket, every connection and
// a wake-up socket; frames are cut from each connection's byte stream by the
// MBAP header, and replies are queued per connection with their due time.
// No socket operation blocks: a client that does not read, reads slowly or
// sends slowly holds up nobody but itself.
#include <algorithm>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend.h"
#include "net.h"

namespace fieldlink::testdevice::detail {
namespace {

constexpr std::size_t kMbapSize = 7;  // transaction id, protocol id, length, unit
constexpr std::size_t kMaxAdu = 260;
constexpr int kIdleWaitMs = 200;  // upper bound of one wait; wake-ups end it early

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

Bytes frame_tcp(const Request& request, const Bytes& pdu, bool wrong_tid) {
  const uint16_t tid = static_cast<uint16_t>(request.transaction_id + (wrong_tid ? 1 : 0));
  const std::size_t length = pdu.size() + 1;  // unit identifier and PDU
  Bytes adu(kMbapSize + pdu.size());
  adu[0] = static_cast<uint8_t>(tid >> 8);
  adu[1] = static_cast<uint8_t>(tid & 0xFF);
  adu[2] = adu[3] = 0;  // protocol identifier: Modbus
  adu[4] = static_cast<uint8_t>(length >> 8);
  adu[5] = static_cast<uint8_t>(length & 0xFF);
  adu[6] = request.unit;
  std::copy(pdu.begin(), pdu.end(), adu.begin() + kMbapSize);
  return adu;
}

class TcpBackend final : public Device::Backend {
 public:
  TcpBackend(const std::string& address, uint16_t port)
      : address_(address), mailbox_([this] { net::poke(wake_); }) {
    std::string error;
    wake_ = net::wake_socket(error);
    if (wake_ == net::kInvalid) throw std::runtime_error("testdevice: " + error);
    listener_ = net::listen_tcp(address, port, error);
    if (listener_ == net::kInvalid) {
      net::close_socket(wake_);
      throw std::runtime_error("testdevice: " + error);
    }
    port_ = net::local_port(listener_);
    spare_ = net::spare_descriptor();
    thread_ = std::thread([this] { serve(); });
  }

  ~TcpBackend() override {
    stop();
    net::close_socket(listener_);
    net::close_socket(wake_);
    net::close_spare(spare_);
  }

  uint16_t port() const override { return port_; }
  int connections_accepted() const override { return accepted_; }
  int open_connections() const override { return open_; }
  void set_max_connections(std::size_t limit) override { max_connections_ = limit; }

  void go_away() override {
    mailbox_.run([this] {
      net::close_socket(listener_);
      listener_ = net::kInvalid;
      for (auto& c : connections_) net::reset_socket(c.socket);
      connections_.clear();
      open_ = 0;
    });
  }

  void come_back() override {
    // Bound here, on the caller's thread, so that a failure reaches the
    // caller; the device's thread only adopts the socket.
    bool listening = false;
    mailbox_.run([&] { listening = listener_ != net::kInvalid; });
    if (listening) return;
    std::string error;
    const net::Handle fresh = net::listen_tcp(address_, port_, error);
    if (fresh == net::kInvalid) throw std::runtime_error("testdevice: " + error);
    mailbox_.run([&] {
      if (listener_ == net::kInvalid) {
        listener_ = fresh;
      } else {
        net::close_socket(fresh);
      }
    });
  }

  void stop() override {
    if (std::this_thread::get_id() == thread_.get_id()) {
      stopping_ = true;  // the policy asked; the thread ends after this request
      return;
    }
    stopping_ = true;
    net::poke(wake_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Connection {
    Connection(int n, net::Handle s) : number(n), socket(s) {}
    int number;
    net::Handle socket;
    Bytes input;                  // received, not yet cut into frames
    std::deque<Pending> planned;  // replies waiting for their time
    Bytes outbox;                 // due bytes from outbox_sent on: not yet taken by the socket
    std::size_t outbox_sent = 0;
    std::optional<Pending::Then> closing;             // once the outbox is out
    std::optional<Clock::time_point> outbox_full_at;  // since when it has been full
    bool closed = false;
  };

  static std::size_t unsent(const Connection& c) { return c.outbox.size() - c.outbox_sent; }

  // Whether the device goes on cutting frames from what the client sent.
  static bool takes_input(const Connection& c) {
    return !c.closed && !c.closing && unsent(c) < kOutboxLimit && c.planned.size() < kPlannedLimit;
  }

  static bool frame_waiting(const Connection& c) {
    if (c.input.size() < kMbapSize) return false;
    return c.input.size() >= kMbapSize - 1 + word_at(&c.input[4]);
  }

  std::size_t connection_limit() const {
    const std::size_t platform = net::max_waitable() - 2;  // the wake-up socket, the listener
    const std::size_t asked = max_connections_;
    return asked == 0 ? platform : std::min(asked, platform);
  }

  void serve() {
    mailbox_.started();
    std::vector<net::Watch> watches;
    std::vector<net::Ready> ready;
    while (!stopping_) {
      mailbox_.deliver();

      const Clock::time_point now = Clock::now();
      const bool listening = listener_ != net::kInvalid && now >= listen_paused_until_;
      std::optional<Clock::time_point> next;  // the earliest time something is due
      const auto due_at = [&](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
      watches.assign({{wake_, true, false}});
      if (listening) {
        watches.push_back({listener_, true, false});
      } else if (listener_ != net::kInvalid) {
        due_at(listen_paused_until_);
      }
      const std::size_t first_connection = watches.size();
      for (const auto& c : connections_) {
        const bool reads = takes_input(c);
        watches.push_back({c.socket, reads && c.input.size() < kInputLimit, unsent(c) > 0});
        if (reads && frame_waiting(c)) due_at(now);
        if (!c.planned.empty()) due_at(c.planned.front().due);
        if (c.outbox_full_at) due_at(*c.outbox_full_at + kStallLimit);
      }

      if (!net::wait(watches, ready, wait_ms(next, kIdleWaitMs))) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(10));  // keep a failing wait from spinning
        continue;
      }
      if (ready[0].readable) net::drain(wake_);
      for (std::size_t i = first_connection; i < watches.size(); ++i) {
        Connection& c = connections_[i - first_connection];
        if (ready[i].failed) {
          close(c, Pending::Then::close);
        } else if (ready[i].readable) {
          read_from(c);
        }
        mailbox_.deliver();  // a go_away() asked for by the policy takes effect now
        if (connections_.size() + first_connection != watches.size()) break;  // went away
      }
      if (listening && ready[1].readable && listener_ != net::kInvalid) accept_pending();
      for (auto& c : connections_) {
        pump(c);
        cut_frames(c);  // what waited for room in the queues
        pump(c);
      }
      std::erase_if(connections_, [](const Connection& c) { return c.closed; });
      open_ = static_cast<int>(connections_.size());
    }
    for (auto& c : connections_) net::close_socket(c.socket);
    connections_.clear();
    open_ = 0;
    mailbox_.finished();
  }

  // Takes every pending connection; beyond the limit, or when descriptors
  // run out, each is closed at once.
  void accept_pending() {
    for (int i = 0; i < kAcceptsPerWake; ++i) {
      net::Handle s = net::kInvalid;
      const net::Accepted result = net::accept_connection(listener_, s);
      if (result == net::Accepted::none_pending) return;
      if (result == net::Accepted::one) {
        if (connections_.size() >= connection_limit()) {
          net::close_socket(s);
          refusing("the limit of " + std::to_string(connection_limit()) +
                   " connections is reached");
          continue;
        }
        accepting_again();
        connections_.emplace_back(++accepted_, s);
        open_ = static_cast<int>(connections_.size());
        continue;
      }
      if (result == net::Accepted::out_of_descriptors) {
        refusing("out of file descriptors");
        if (net::refuse_pending(listener_, spare_)) continue;
      } else {
        refusing("accepting failed");
      }
      // Nothing to accept with: listen again after a pause rather than be
      // woken at once by the same pending connection.
      listen_paused_until_ = Clock::now() + kAcceptPause;
      return;
    }
  }

  void refusing(const std::string& why) {
    ++refused_;
    if (refusing_) return;
    refusing_ = true;
    core.notice(why + ": refusing new connections");
  }

  void accepting_again() {
    if (!refusing_) return;
    core.notice("accepting connections again (" + std::to_string(refused_) + " refused)");
    refusing_ = false;
    refused_ = 0;
  }

  void read_from(Connection& c) {
    if (c.closed) return;
    uint8_t buffer[kInputLimit];
    const long n = net::receive(c.socket, buffer, sizeof buffer);
    if (n == net::kWouldBlock) return;
    if (n <= 0) {
      close(c, Pending::Then::close);
      return;
    }
    c.input.insert(c.input.end(), buffer, buffer + n);
    cut_frames(c);
  }

  // Serves the whole frames received, as long as the connection's queues
  // have room.
  void cut_frames(Connection& c) {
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

      Request request;
      request.connection = c.number;
      request.transaction_id = word_at(head);
      request.unit = head[6];
      request.adu.assign(head, head + size);
      request.at = Clock::now();
      parse_pdu(request.adu.data() + kMbapSize, size - kMbapSize, request);

      core.record(request);
      const Clock::time_point queue_end =
          c.planned.empty() ? Clock::time_point{} : c.planned.back().due;
      if (auto reply = core.serve(request, frame_tcp, queue_end))
        c.planned.push_back(std::move(*reply));
    }
    c.input.erase(c.input.begin(), c.input.begin() + static_cast<std::ptrdiff_t>(used));
  }

  // Moves the replies that are due to the outbox and gives the socket what
  // it takes of it.
  void pump(Connection& c) {
    if (c.closed) return;
    const Clock::time_point now = Clock::now();
    while (!c.closing && !c.planned.empty() && c.planned.front().due <= now) {
      Pending p = std::move(c.planned.front());
      c.planned.pop_front();
      c.outbox.insert(c.outbox.end(), p.bytes.begin(), p.bytes.end());
      if (p.then != Pending::Then::keep) c.closing = p.then;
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
      core.notice("connection #" + std::to_string(c.number) +
                  " reset: it does not read its replies");
      close(c, Pending::Then::reset);
    }
  }

  void close(Connection& c, Pending::Then how) {
    if (c.closed) return;
    if (how == Pending::Then::reset) {
      net::reset_socket(c.socket);
    } else {
      net::close_socket(c.socket);
    }
    c.closed = true;
    c.input = {};
    c.planned = {};
    c.outbox = {};
    c.outbox_sent = 0;
  }

  net::Startup startup_;  // first member to come, last to go
  std::string address_;
  uint16_t port_ = 0;
  net::Handle wake_ = net::kInvalid;
  net::Handle listener_ = net::kInvalid;  // kInvalid while away
  net::Handle spare_ = net::kInvalid;     // see net::refuse_pending()
  // The device's thread only:
  std::vector<Connection> connections_;
  Clock::time_point listen_paused_until_{};
  bool refusing_ = false;  // connections were refused since the last one accepted
  long refused_ = 0;
  // Shared:
  std::atomic<std::size_t> max_connections_{0};
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::atomic<bool> stopping_{false};
  Mailbox mailbox_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Device::Backend> make_tcp_backend(const std::string& address, uint16_t port) {
  return std::make_unique<TcpBackend>(address, port);
}

}  // namespace fieldlink::testdevice::detail
